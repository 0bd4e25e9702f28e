"""TCP echo servers for bench_tcp_echo.py, one per process:

    python bench/echo_servers.py velmora [--threads N]   # examples/echo_server.py's handler
    python bench/echo_servers.py asyncio [--api streams]  # asyncio streams, default loop
    python bench/echo_servers.py asyncio --api protocol   # an asyncio.Protocol writing
                                                          # from data_received
    python bench/echo_servers.py uvloop [--api ...]       # the same servers on uvloop
    ... [--tls CERT KEY]                                  # any of them over TLS

The protocol form is each loop's fastest server: no coroutine, no stream
buffer, the received bytes go straight back to the transport.

Each listens on 127.0.0.1 on a free port (or --port), prints
"listening on HOST:PORT" once it accepts connections, and echoes until
it is terminated.
"""

import argparse
import asyncio
import os
import ssl
import sys

from asyncio_serving import serve

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def serve_velmora(host, port, threads, context):
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import echo_server  # the example's handler and accept loop

    import velmora
    from velmora import net

    async def main():
        listener = await net.listen(host, port, backlog=1024, ssl=context)
        h, p = listener.address
        print(f"listening on {h}:{p}", flush=True)
        await echo_server.serve(listener)

    velmora.run(main(), threads=threads)


async def handle(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


class EchoProtocol(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("impl", choices=["velmora", "asyncio", "uvloop"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--threads", type=int, default=None, help="velmora worker threads")
    parser.add_argument("--api", choices=["streams", "protocol"], default="streams",
                        help="the asyncio server form")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve over TLS")
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*args.tls)
    try:
        if args.impl == "velmora":
            serve_velmora(args.host, args.port, args.threads, context)
        else:
            serve(args.host, args.port, args.impl, args.api, EchoProtocol, handle, context)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
