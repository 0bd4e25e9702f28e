"""A minimal HTTP/1.1 keep-alive server on velmora.

    python examples/http_hello.py [--host 127.0.0.1] [--port 8080] [--tls CERT KEY]

Prints "listening on HOST:PORT" once it accepts connections; every request
gets "Hello, world!" back. With --tls it serves HTTPS with that certificate
chain and private key (PEM files). Ctrl-C stops it.
"""

import argparse
import ssl
import sys

import velmora
from velmora import net

from http_common import Requests  # the HTTP parsing and answers, beside this file


async def handle(conn: net.Stream) -> None:
    requests = Requests()
    try:
        async with conn:
            while data := await conn.recv(65536):
                answers, close = requests.feed(data)
                if answers:
                    await conn.send_all(answers)
                if close:
                    return
    except OSError:
        pass  # a client that went away mid-request (ssl.SSLError included)


async def serve(host: str, port: int, tls: list[str] | None = None) -> None:
    context = None
    if tls:  # HTTPS with this certificate chain and private key
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*tls)
    listener = await net.listen(host, port, backlog=1024, ssl=context)
    host, port = listener.address
    print(f"listening on {host}:{port}", flush=True)
    async with velmora.TaskGroup() as tg:
        while True:
            tg.spawn(handle(await listener.accept()))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="serve HTTPS with this certificate chain and key")
    args = parser.parse_args()
    try:
        velmora.run(serve(args.host, args.port, args.tls), threads=args.threads)
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
