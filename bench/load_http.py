"""A fixed-count HTTP/1.1 load client for bench_instructions.py, in its own
process (wrk runs for a time, not a count).

    python bench/load_http.py --port PORT [--connections 50] [--requests 200]

Opens every connection first, then each sends --requests keep-alive GET
requests one after the other, waiting for the whole answer of one before
the next, and checks each answer. Prints one JSON line: requests answered,
seconds, and the errors seen. Runs on uvloop when it is installed.
"""

import argparse
import asyncio
import json
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
BODY = b"Hello, world!\n"


class Conn(asyncio.Protocol):
    def __init__(self, limit, errors):
        self.limit = limit
        self.errors = errors
        self.buffer = b""
        self.count = 0
        self.finished = asyncio.get_running_loop().create_future()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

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

    def connection_lost(self, exc):
        if not self.finished.done():
            self._finish(f"connection closed by the server after {self.count} requests"
                         f" ({exc!r})")

    def _finish(self, error):
        if error is not None:
            self.errors.append(error)
        if not self.finished.done():
            self.finished.set_result(None)
        self.transport.close()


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
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--requests", type=int, default=200, help="per connection")
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args()
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        parser.error("this load client only targets the loopback interface")
    try:
        import uvloop
        factory = uvloop.new_event_loop
    except ImportError:
        factory = asyncio.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        print(json.dumps(runner.run(run(args))), flush=True)


if __name__ == "__main__":
    main()
