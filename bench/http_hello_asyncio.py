"""The asyncio counterparts of examples/http_hello.py for bench_http.py: the
same minimal HTTP/1.1 keep-alive server (the same parsing and answers,
examples/http_common.py) on asyncio streams, and as an asyncio.Protocol
that answers from data_received (each loop's fastest server form).

    python bench/http_hello_asyncio.py [--loop asyncio|uvloop]
                                       [--api streams|protocol] [--port 0]

Prints "listening on HOST:PORT" once it accepts connections; serves until
it is terminated.
"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "examples"))
from http_common import Requests  # noqa: E402

from asyncio_serving import serve  # noqa: E402


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    requests = Requests()
    try:
        while data := await reader.read(65536):
            answers, close = requests.feed(data)
            if answers:
                writer.write(answers)
                await writer.drain()
            if close:
                return
    except OSError:
        pass  # a client that went away mid-request
    finally:
        writer.close()


class HelloProtocol(asyncio.Protocol):
    """The handler above as a protocol: answers from data_received."""

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport: asyncio.Transport = transport  # type: ignore[assignment]
        self.requests = Requests()

    def data_received(self, data: bytes) -> None:
        answers, close = self.requests.feed(data)
        if answers:
            self.transport.write(answers)
        if close:
            self.transport.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    parser.add_argument("--api", choices=["streams", "protocol"], default="streams")
    args = parser.parse_args()
    try:
        serve(args.host, args.port, args.loop, args.api, HelloProtocol, handle)
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
