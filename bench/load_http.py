"""A fixed-count HTTP/1.1 load client for bench_instructions.py, in its own
process (wrk runs for a time, not a count).

    python bench/load_http.py --port PORT [--connections 50] [--requests 200]

Opens every connection first, then each sends --requests keep-alive GET
requests one after the other, waiting for the whole answer of one before
the next, and checks each answer. Prints one JSON line: requests answered,
seconds, and the errors seen. Runs on uvloop when it is installed.
"""

import asyncio
import time

from load_client import CountingConnection, client_parser, run_client

REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
BODY = b"Hello, world!\n"


class Conn(CountingConnection):
    unit = "requests"

    def __init__(self, limit, errors):
        super().__init__(errors)
        self.limit = limit
        self.buffer = b""

    def start(self):
        self.transport.write(REQUEST)

    def data_received(self, data):
        self.buffer += data
        while (end := self.buffer.find(BODY)) >= 0:
            answer, self.buffer = self.buffer[:end], self.buffer[end + len(BODY):]
            if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
                self._finish(f"unexpected answer after {self.count} requests: {answer[:80]!r}")
                return
            self.count += 1
            if self.count >= self.limit:
                self._finish(None)
                return
            self.transport.write(REQUEST)


async def run(args):
    loop = asyncio.get_running_loop()
    errors = []
    conns = []
    for _ in range(args.connections):
        _, conn = await loop.create_connection(lambda: Conn(args.requests, errors),
                                               args.host, args.port)
        conns.append(conn)
    start = time.monotonic()
    for conn in conns:
        conn.start()
    done, pending = await asyncio.wait([c.finished for c in conns], timeout=args.timeout)
    if pending:
        errors.append(f"{len(pending)} of {len(conns)} connections unfinished after "
                      f"{args.timeout:.0f} s")
    for conn in conns:
        conn.transport.close()
    return {"requests": sum(c.count for c in conns), "seconds": time.monotonic() - start,
            "errors": errors[:10], "error_count": len(errors)}


def main():
    parser = client_parser()
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--requests", type=int, default=200, help="per connection")
    parser.add_argument("--timeout", type=float, default=600.0)
    run_client(parser, run)


if __name__ == "__main__":
    main()
