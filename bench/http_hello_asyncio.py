"""The asyncio counterparts of examples/http_hello.py for bench_http.py: the
same minimal HTTP/1.1 keep-alive server (the same parsing and responses,
imported from the example) on asyncio streams, and as an asyncio.Protocol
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
from http_hello import (  # noqa: E402
    BAD_REQUEST, CLOSE_RESPONSE, MAX_HEADER, RESPONSE, body_length, wants_close)

from asyncio_serving import serve  # noqa: E402


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        buffer = b""
        while True:
            end = buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(buffer) > MAX_HEADER:
                    writer.write(BAD_REQUEST)
                    await writer.drain()
                    return
                data = await reader.read(65536)
                if not data:
                    return
                buffer += data
                continue
            head, buffer = buffer[:end], buffer[end + 4:]
            try:
                skip = body_length(head)
            except ValueError:
                writer.write(BAD_REQUEST)
                await writer.drain()
                return
            while len(buffer) < skip:  # requests with a body: read and drop it
                data = await reader.read(65536)
                if not data:
                    return
                buffer += data
            buffer = buffer[skip:]
            if wants_close(head):
                writer.write(CLOSE_RESPONSE)
                await writer.drain()
                return
            writer.write(RESPONSE)
            await writer.drain()
    except OSError:
        pass  # a client that went away mid-request
    finally:
        writer.close()


class HelloProtocol(asyncio.Protocol):
    """The handler above as a protocol: parse what has arrived, answer every
    complete request at once, keep the rest for the next data_received."""

    def __init__(self) -> None:
        self.buffer = b""
        self.head: bytes | None = None  # a request whose body is still arriving
        self.skip = 0  # that body's bytes still to drop
        self.transport: asyncio.Transport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]

    def data_received(self, data: bytes) -> None:
        buffer = self.buffer + data if self.buffer else data
        transport = self.transport
        while True:
            if self.head is None:
                end = buffer.find(b"\r\n\r\n")
                if end < 0:
                    if len(buffer) > MAX_HEADER:
                        transport.write(BAD_REQUEST)
                        transport.close()
                        return
                    break
                self.head, buffer = buffer[:end], buffer[end + 4:]
                try:
                    self.skip = body_length(self.head)
                except ValueError:
                    transport.write(BAD_REQUEST)
                    transport.close()
                    return
            if len(buffer) < self.skip:  # requests with a body: drop it
                self.skip -= len(buffer)
                buffer = b""
                break
            buffer = buffer[self.skip:]
            head, self.head, self.skip = self.head, None, 0
            if wants_close(head):
                transport.write(CLOSE_RESPONSE)
                transport.close()
                return
            transport.write(RESPONSE)
        self.buffer = buffer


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
