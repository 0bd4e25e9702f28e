"""A TCP echo server on velmora, over TLS with --tls.

    python examples/echo_server.py [--port 9000] [--tls CERT KEY]   # serve until Ctrl-C
    python examples/echo_server.py --demo [--tls CERT KEY]          # serve, run clients, report

CERT and KEY are a certificate chain and its private key (PEM files). For
trying it out, make a self-signed certificate for localhost and 127.0.0.1 with

    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \\
        -days 1 -keyout key.pem -out cert.pem -subj /CN=localhost \\
        -addext subjectAltName=DNS:localhost,IP:127.0.0.1

and talk to the server with `openssl s_client -connect 127.0.0.1:9000 -CAfile cert.pem`.
The demo's clients trust CERT alone and check every echo.
"""

import argparse
import ssl
import threading
import time

import velmora
from velmora import net


async def handle(conn: net.Stream) -> None:
    try:
        async with conn:  # leaving it sends our close_notify over TLS
            while data := await conn.recv(65536):  # b"": the end (a TLS client's close_notify)
                await conn.send_all(data)
    except OSError:
        # A client that went away, or over TLS left without a close_notify
        # (ssl.SSLEOFError: its data may have been cut short).
        pass


async def serve(listener: net.Listener) -> None:
    async with velmora.TaskGroup() as tg:
        while True:
            # Over TLS, streams come out of accept() with their handshake done;
            # clients that fail it are counted in listener.failed_handshakes.
            tg.spawn(handle(await listener.accept()))


def server_context(cert: str, key: str) -> ssl.SSLContext:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


async def demo(clients: int, messages: int, tls: list[str] | None) -> None:
    context = server_context(*tls) if tls else None
    listener = await net.listen("127.0.0.1", 0, ssl=context)
    host, port = listener.address
    print(f"echo server listening on {host}:{port}" + (" over TLS" if context else ""))
    server = velmora.spawn(serve(listener))
    # The clients trust the server's certificate alone (it must name 127.0.0.1).
    client_context = ssl.create_default_context(cafile=tls[0]) if tls else None
    workers = set()

    async def client(i: int) -> int:
        async with await net.connect(host, port, ssl=client_context, timeout=30) as s:
            for k in range(messages):
                line = f"client {i} message {k}\n".encode()
                await s.send_all(line)
                got = b""
                while len(got) < len(line):
                    got += await s.recv(len(line) - len(got))
                assert got == line, (got, line)
                workers.add(threading.get_ident())
        return messages

    start = time.perf_counter()
    echoed = sum(await velmora.gather(*(client(i) for i in range(clients))))
    elapsed = time.perf_counter() - start
    server.cancel()
    try:
        await server
    except (velmora.CancelledError, BaseExceptionGroup):
        pass
    listener.close()
    print(f"{clients} clients echoed {echoed} messages in {elapsed * 1000:.0f} ms "
          f"on {len(workers)} worker thread(s); every reply matched")
    if context:
        print(f"{listener.failed_handshakes} failed handshakes")


async def main_serve(port: int, tls: list[str] | None) -> None:
    listener = await net.listen("0.0.0.0", port, ssl=server_context(*tls) if tls else None)
    print(f"echo server listening on port {listener.address[1]} (Ctrl-C to stop)")
    await serve(listener)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="serve over TLS with this certificate chain and key")
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--messages", type=int, default=100)
    args = parser.parse_args()
    try:
        if args.demo:
            velmora.run(demo(args.clients, args.messages, args.tls))
        else:
            velmora.run(main_serve(args.port, args.tls))
    except KeyboardInterrupt:
        print("stopped")


if __name__ == "__main__":
    main()
