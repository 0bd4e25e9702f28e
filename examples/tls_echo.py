"""A TLS echo server on velmora.

    python examples/tls_echo.py --cert CERT --key KEY [--port 9443]   # serve until Ctrl-C
    python examples/tls_echo.py --demo     # a throwaway certificate, clients, a report

Try the server with `openssl s_client -connect 127.0.0.1:9443 -CAfile CERT`.
The demo makes a self-signed certificate for localhost with `openssl req`,
serves with it, connects clients that trust only that certificate, and
checks every echo.
"""

import argparse
import ssl
import subprocess
import tempfile
import time
from pathlib import Path

import velmora
from velmora import net


async def handle(conn: net.Stream) -> None:
    try:
        async with conn:  # leaving it sends our close_notify
            while data := await conn.recv(65536):  # b"": the client's close_notify
                await conn.send_all(data)
    except ssl.SSLError:
        pass  # a client that left without a close_notify: its data may be cut short
    except OSError:
        pass  # a client that went away


async def serve(listener: net.Listener) -> None:
    async with velmora.TaskGroup() as tg:
        while True:
            # Streams come out of accept() with their handshake done; clients
            # that fail it are counted in listener.failed_handshakes.
            tg.spawn(handle(await listener.accept()))


def server_context(cert: str, key: str) -> ssl.SSLContext:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def make_certificate(directory: Path) -> tuple[str, str]:
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-keyout", key,
                    "-out", cert, "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return str(cert), str(key)


async def demo(cert: str, key: str, clients: int, messages: int) -> None:
    listener = await net.listen("127.0.0.1", 0, ssl=server_context(cert, key))
    host, port = listener.address
    print(f"TLS echo server listening on {host}:{port}")
    server = velmora.spawn(serve(listener))
    client_context = ssl.create_default_context(cafile=cert)  # trusts this certificate only

    async def client(i: int) -> int:
        async with await net.connect("localhost", port, ssl=client_context, timeout=30) as s:
            for k in range(messages):
                line = f"client {i} message {k}\n".encode()
                await s.send_all(line)
                got = b""
                while len(got) < len(line):
                    got += await s.recv(len(line) - len(got))
                assert got == line, (got, line)
            version = s.ssl_object.version()
        return messages if version else 0

    start = time.perf_counter()
    echoed = sum(await velmora.gather(*(client(i) for i in range(clients))))
    elapsed = time.perf_counter() - start
    server.cancel()
    try:
        await server
    except (velmora.CancelledError, BaseExceptionGroup):
        pass
    listener.close()
    print(f"{clients} clients echoed {echoed} messages over TLS in {elapsed * 1000:.0f} ms; "
          f"every reply matched, {listener.failed_handshakes} failed handshakes")


async def main_serve(cert: str, key: str, port: int) -> None:
    listener = await net.listen("0.0.0.0", port, ssl=server_context(cert, key))
    print(f"TLS echo server listening on port {listener.address[1]} (Ctrl-C to stop)")
    await serve(listener)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="certificate chain (PEM)")
    parser.add_argument("--key", help="private key (PEM)")
    parser.add_argument("--port", type=int, default=9443)
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--messages", type=int, default=100)
    args = parser.parse_args()
    try:
        if args.demo:
            with tempfile.TemporaryDirectory() as tmp:
                cert, key = make_certificate(Path(tmp))
                velmora.run(demo(cert, key, args.clients, args.messages))
        elif args.cert and args.key:
            velmora.run(main_serve(args.cert, args.key, args.port))
        else:
            parser.error("give --cert and --key, or --demo")
    except KeyboardInterrupt:
        print("stopped")


if __name__ == "__main__":
    main()
