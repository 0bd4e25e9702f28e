"""A TCP echo server on velmora.

    python examples/echo_server.py [--port 9000]     # serve until Ctrl-C
    python examples/echo_server.py --demo            # serve, run clients, report
"""

import argparse
import threading
import time

import velmora
from velmora import net


async def handle(conn: net.Stream) -> None:
    async with conn:
        while data := await conn.recv(65536):
            await conn.send_all(data)


async def serve(listener: net.Listener) -> None:
    async with velmora.TaskGroup() as tg:
        while True:
            tg.spawn(handle(await listener.accept()))


async def demo(clients: int, messages: int) -> None:
    listener = await net.listen("127.0.0.1", 0)
    host, port = listener.address
    print(f"echo server listening on {host}:{port}")
    server = velmora.spawn(serve(listener))
    workers = set()

    async def client(i: int) -> int:
        async with await net.connect(host, port) as s:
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


async def main_serve(port: int) -> None:
    listener = await net.listen("0.0.0.0", port)
    print(f"echo server listening on port {listener.address[1]} (Ctrl-C to stop)")
    await serve(listener)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--messages", type=int, default=100)
    args = parser.parse_args()
    try:
        if args.demo:
            velmora.run(demo(args.clients, args.messages))
        else:
            velmora.run(main_serve(args.port))
    except KeyboardInterrupt:
        print("stopped")


if __name__ == "__main__":
    main()
