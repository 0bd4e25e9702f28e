"""The load client of bench_tcp_echo.py, in its own process.

    python bench/load_echo.py --port PORT [--connections 100] [--messages 20000]
                              [--size 64] [--duration 3] [--tls CAFILE]

Opens every connection first, then each connection sends a message, waits
for its whole echo, checks it and sends the next: at most --messages per
connection, and none started after --duration seconds. Prints one JSON line:
messages echoed, seconds, messages/s and the errors seen (a mismatched echo,
a connection closed early, a connection that never finished). Runs on uvloop
when it is installed, so the client costs as little as it can.
"""

import asyncio
import ssl
import time

from load_client import CountingConnection, client_parser, run_client


class Conn(CountingConnection):
    unit = "messages"

    def __init__(self, message, limit, errors):
        super().__init__(errors)
        self.message = message
        self.limit = limit
        self.received = bytearray()
        self.deadline = None

    def start(self, deadline):
        self.deadline = deadline
        self.transport.write(self.message)

    def data_received(self, data):
        self.received += data
        if len(self.received) < len(self.message):
            return
        if self.received != self.message:
            self._finish(f"echo mismatch after {self.count} messages: "
                         f"{bytes(self.received[:80])!r}")
            return
        self.received.clear()
        self.count += 1
        if self.count >= self.limit or time.monotonic() >= self.deadline:
            self._finish(None)
        else:
            self.transport.write(self.message)


async def run(args):
    loop = asyncio.get_running_loop()
    errors = []
    # --tls: the server's certificate, trusted alone, for the name localhost.
    tls = {} if args.tls is None else {
        "ssl": ssl.create_default_context(cafile=args.tls), "server_hostname": "localhost"}
    conns = []
    for i in range(args.connections):
        message = (f"{i:06d}:".encode() * args.size)[:args.size - 1] + b"\n"
        _, conn = await loop.create_connection(
            lambda m=message: Conn(m, args.messages, errors), args.host, args.port,
            **tls)
        conns.append(conn)
    start = time.monotonic()
    for conn in conns:
        conn.start(start + args.duration)
    # Every connection stops by itself; one still going well after the
    # deadline means the server stopped answering.
    done, pending = await asyncio.wait([c.finished for c in conns],
                                       timeout=args.duration + args.grace)
    elapsed = time.monotonic() - start
    if pending:
        errors.append(f"{len(pending)} of {len(conns)} connections got no echo for "
                      f"{args.grace:.0f} s after the deadline")
    for conn in conns:
        conn.transport.close()
    total = sum(c.count for c in conns)
    return {"messages": total, "seconds": elapsed, "rate": total / elapsed,
            "connections": len(conns), "errors": errors[:10], "error_count": len(errors)}


def main():
    parser = client_parser()
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--messages", type=int, default=20000, help="at most, per connection")
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--duration", type=float, default=3.0)
    parser.add_argument("--grace", type=float, default=10.0)
    parser.add_argument("--tls", metavar="CAFILE", help="connect over TLS")
    run_client(parser, run)


if __name__ == "__main__":
    main()
