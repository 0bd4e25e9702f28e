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

BODY = b"Hello, world!\n"
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
CLOSE_RESPONSE = RESPONSE.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
MAX_HEADER = 64 * 1024


def wants_close(head: bytes) -> bool:
    lines = head.split(b"\r\n")
    version = lines[0].rsplit(b" ", 1)[-1]
    connection = b""
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"connection":
            connection = value.strip().lower()
    if version == b"HTTP/1.0":
        return connection != b"keep-alive"
    return connection == b"close"


def body_length(head: bytes) -> int:
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


async def handle(conn: net.Stream) -> None:
    async with conn:
        buffer = b""
        while True:
            end = buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(buffer) > MAX_HEADER:
                    await conn.send_all(BAD_REQUEST)
                    return
                data = await conn.recv(65536)
                if not data:
                    return
                buffer += data
                continue
            head, buffer = buffer[:end], buffer[end + 4:]
            try:
                skip = body_length(head)
            except ValueError:
                await conn.send_all(BAD_REQUEST)
                return
            while len(buffer) < skip:  # requests with a body: read and drop it
                data = await conn.recv(65536)
                if not data:
                    return
                buffer += data
            buffer = buffer[skip:]
            if wants_close(head):
                await conn.send_all(CLOSE_RESPONSE)
                return
            await conn.send_all(RESPONSE)


async def serve(host: str, port: int, context: ssl.SSLContext | None = None) -> None:
    listener = await net.listen(host, port, backlog=1024, ssl=context)
    host, port = listener.address
    print(f"listening on {host}:{port}", flush=True)
    async with velmora.TaskGroup() as tg:
        while True:
            conn = await listener.accept()
            tg.spawn(_guard(conn))


async def _guard(conn: net.Stream) -> None:
    try:
        await handle(conn)
    except OSError:
        pass  # a client that went away mid-request (ssl.SSLError included)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="serve HTTPS with this certificate chain and key")
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*args.tls)
    try:
        velmora.run(serve(args.host, args.port, context), threads=args.threads)
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
