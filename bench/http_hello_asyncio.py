"""The asyncio counterpart of examples/http_hello.py for bench_http.py: the
same minimal HTTP/1.1 keep-alive server (the same parsing and responses,
imported from the example) on asyncio streams.

    python bench/http_hello_asyncio.py [--loop asyncio|uvloop] [--port 0]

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


async def serve(host: str, port: int) -> None:
    server = await asyncio.start_server(handle, host, port, backlog=1024)
    host, port = server.sockets[0].getsockname()[:2]
    print(f"listening on {host}:{port}", flush=True)
    async with server:
        await server.serve_forever()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    args = parser.parse_args()
    if args.loop == "uvloop":
        import uvloop
        factory = uvloop.new_event_loop
    else:
        factory = asyncio.new_event_loop
    try:
        with asyncio.Runner(loop_factory=factory) as runner:
            runner.run(serve(args.host, args.port))
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
