"""Descriptor-readiness ping-pong over a socket pair against asyncio (its
default loop, and uvloop when it is installed), in the same run.

1. Coroutines: two coroutines bounce a small message back and forth, each
   waiting for readability through ScheduledIO Waiters; asyncio does the same
   with loop.sock_recv / loop.sock_sendall.
2. Callbacks: the same exchange driven by readiness callbacks alone
   (ScheduledIO._arm_r_cb, run on the loop thread) against asyncio's
   loop.add_reader.

Each figure is the median of several runs. Usage:
    python bench/bench_readiness.py [--runs 5] [--round-trips 20000] [--threads 2]
"""

import argparse
import asyncio
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from harness import Running, loop_factories, median_time, report, row  # noqa: E402

import velmora._velmora as m  # noqa: E402

MESSAGE = b"ping-pong!"


def socketpair():
    a, b = socket.socketpair()
    a.setblocking(False)
    b.setblocking(False)
    return a, b


# velmora


def finish(done, ios, socks):
    """Waits for the ping-pong's end, then closes its registrations and sockets."""
    if not done.wait(300):
        raise RuntimeError("ping-pong did not finish")
    for sio in ios:
        sio.close()
    for sock in socks:
        sock.close()


async def wait_readable(sio):
    sio.clear_r()  # keeps an edge that arrived after the last report
    waiter = sio._arm_r()
    if waiter is not None:
        await waiter


async def recv_message(sock, sio):
    data = b""
    while len(data) < len(MESSAGE):
        try:
            chunk = sock.recv(len(MESSAGE) - len(data))
        except BlockingIOError:
            await wait_readable(sio)
            continue
        if not chunk:
            raise EOFError
        data += chunk
    return data


def velmora_coroutines(rt, n):
    a, b = socketpair()
    sa, sb = m.ScheduledIO(a.fileno()), m.ScheduledIO(b.fileno())
    done = threading.Event()
    left = [2]
    lock = threading.Lock()

    async def side(sock, sio, starts):
        try:
            if starts:
                sock.send(MESSAGE)
            for i in range(n):
                await recv_message(sock, sio)
                if not starts or i < n - 1:
                    sock.send(MESSAGE)  # small: the buffer always has room
        finally:
            with lock:
                left[0] -= 1
                if not left[0]:
                    done.set()

    rt._spawn_coro(side(b, sb, False))
    rt._spawn_coro(side(a, sa, True))
    finish(done, (sa, sb), (a, b))


def velmora_callbacks(n):
    a, b = socketpair()
    sa, sb = m.ScheduledIO(a.fileno()), m.ScheduledIO(b.fileno())
    done = threading.Event()
    count = [0]

    def handler(sock, sio, starts):
        def on_readable():
            while not done.is_set():  # close() runs a callback still armed
                try:
                    while sock.recv(4096):
                        if starts:
                            count[0] += 1
                            if count[0] == n:
                                done.set()
                                return
                        sock.send(MESSAGE)
                except BlockingIOError:
                    pass
                sio.clear_r()
                if not sio._arm_r_cb(on_readable):
                    return

        return on_readable

    on_a, on_b = handler(a, sa, True), handler(b, sb, False)
    assert sb._arm_r_cb(on_b) is False
    assert sa._arm_r_cb(on_a) is False
    a.send(MESSAGE)
    finish(done, (sa, sb), (a, b))


# asyncio


def asyncio_coroutines(loop, n):
    async def main():
        a, b = socketpair()

        async def recv(sock):
            data = b""
            while len(data) < len(MESSAGE):
                data += await loop.sock_recv(sock, len(MESSAGE) - len(data))
            return data

        async def side(sock, starts):
            if starts:
                await loop.sock_sendall(sock, MESSAGE)
            for i in range(n):
                await recv(sock)
                if not starts or i < n - 1:
                    await loop.sock_sendall(sock, MESSAGE)

        await asyncio.gather(side(b, False), side(a, True))
        a.close()
        b.close()

    loop.run_until_complete(main())


def asyncio_callbacks(loop, n):
    a, b = socketpair()
    finished = loop.create_future()
    count = [0]

    def handler(sock, starts):
        def on_readable():
            try:
                while sock.recv(4096):
                    if starts:
                        count[0] += 1
                        if count[0] == n:
                            if not finished.done():
                                finished.set_result(None)
                            return
                    sock.send(MESSAGE)
            except BlockingIOError:
                pass

        return on_readable

    loop.add_reader(a.fileno(), handler(a, True))
    loop.add_reader(b.fileno(), handler(b, False))
    a.send(MESSAGE)
    loop.run_until_complete(finished)
    loop.remove_reader(a.fileno())
    loop.remove_reader(b.fileno())
    a.close()
    b.close()


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--round-trips", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=2, help="velmora worker threads")
    parser.add_argument("--velmora-coroutines", action="store_true",
                        help="only velmora's coroutine ping-pong: print its median seconds")
    return parser.parse_args(argv)


def measure_velmora_coroutines(args):
    """Median seconds of velmora's coroutine ping-pong alone."""
    with Running(threads=args.threads, register=True) as rt:
        return median_time(lambda: velmora_coroutines(rt, args.round_trips), args.runs)


def measure(args):
    """Median seconds: {side: {"coroutines": s, "callbacks": s}}."""
    n = args.round_trips
    out = {}
    with Running(threads=args.threads, register=True) as rt:
        out["velmora"] = {"coroutines": median_time(lambda: velmora_coroutines(rt, n), args.runs),
                          "callbacks": median_time(lambda: velmora_callbacks(n), args.runs)}
    for name, factory in loop_factories().items():
        loop = factory()
        try:
            out[name] = {
                "coroutines": median_time(lambda: asyncio_coroutines(loop, n), args.runs),
                "callbacks": median_time(lambda: asyncio_callbacks(loop, n), args.runs)}
        finally:
            loop.close()
    return out


CASES = {"coroutines": "coroutines (vs sock_recv/sock_sendall)",
         "callbacks": "callbacks (vs add_reader)"}


def collect(argv=None):
    """Result rows for bench/run_all.py: round trips per second."""
    args = parse_args(argv)
    out = measure(args)
    n = args.round_trips
    return [row("readiness", f"socket-pair ping-pong, {label}, {n} round trips",
                "round trips/s", args.threads, n / out["velmora"][case],
                {name: n / secs[case] for name, secs in out.items() if name != "velmora"})
            for case, label in CASES.items()]


def main():
    args = parse_args()
    if args.velmora_coroutines:
        print(measure_velmora_coroutines(args))
        return
    n = args.round_trips
    gil = "GIL enabled" if sys._is_gil_enabled() else "free-threaded"
    out = measure(args)
    ours = out.pop("velmora")
    apis = {"coroutines": "sock_recv", "callbacks": "add_reader"}
    rows = [(f"{case}, {n} round trips", ours[case], theirs[case], f"{base} {apis[case]}")
            for base, theirs in out.items() for case in apis]
    report(f"readiness ping-pong over a socket pair ({gil}, velmora threads={args.threads}, "
           f"median of {args.runs})", rows)
    print("\nvelmora/baseline time ratios (below 1: velmora faster)")
    for label, mine, theirs, base in rows:
        print(f"  {label:<34} {mine / theirs:.2f}  (vs {base})")


if __name__ == "__main__":
    main()
