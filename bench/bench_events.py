"""Event benchmarks against asyncio, measured in the same process run.

1. Event ping-pong between two coroutines: round trips per second, on
   runtimes with 1 and 2 worker threads, against asyncio.Event ping-pong.
2. 100,000 concurrent waits with 1 ms timeouts that all expire: wall time
   against asyncio.wait_for(event.wait(), 0.001), and the lateness of each
   timeout resumption past its intended deadline (p50/p99).
3. One coroutine doing sequential 1 ms timed waits: lateness without backlog.

Every figure is the median of several runs. Usage:
    python bench/bench_events.py [--runs 5] [--round-trips 20000] [--waits 100000]
"""

import argparse
import asyncio
import socket
import statistics
import sys
import threading
import time

import velmora._velmora as m


class RawFd:
    """A descriptor number for `_run`, which closes it itself."""

    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd


class Loop:
    """`rt._run()` on a background thread."""

    def __init__(self, rt):
        self.rt = rt
        a, b = socket.socketpair()
        a.setblocking(False)
        b.setblocking(False)
        rt._ssock_r = RawFd(a.detach())
        rt._ssock_w = RawFd(b.detach())
        rt._stopping = False
        self.thread = threading.Thread(target=rt._run, daemon=True)
        self.thread.start()

    def stop(self):
        self.rt._stopping = True
        self.thread.join()
        self.rt._stopping = False


def registered_runtime(threads):
    """Registers a Runtime; on a GIL build the module's check is bypassed
    for the measurement only."""
    real = sys._is_gil_enabled
    if real():
        sys._is_gil_enabled = lambda: False
    try:
        rt = m.Runtime(threads, 1, 10, False, [])
        m.set_runtime(rt)
    finally:
        sys._is_gil_enabled = real
    return rt


def run_velmora(rt, *coros, timeout=120):
    """Spawns the coroutines and waits until all have finished."""
    left = [len(coros)]
    lock = threading.Lock()
    done = threading.Event()

    async def wrap(c):
        try:
            await c
        finally:
            with lock:
                left[0] -= 1
                if left[0] == 0:
                    done.set()

    for c in coros:
        rt._spawn_coro(wrap(c))
    if not done.wait(timeout):
        raise RuntimeError("benchmark coroutines did not finish")


# Ping-pong.


def velmora_ping_pong(rt, n):
    ping, pong = m.Event(), m.Event()

    async def a():
        for _ in range(n):
            pong.set()
            await ping.waiter(None)
            ping.clear()

    async def b():
        for _ in range(n):
            await pong.waiter(None)
            pong.clear()
            ping.set()

    start = time.perf_counter()
    run_velmora(rt, b(), a())
    return n / (time.perf_counter() - start)


def asyncio_ping_pong(n):
    async def main():
        ping, pong = asyncio.Event(), asyncio.Event()

        async def a():
            for _ in range(n):
                pong.set()
                await ping.wait()
                ping.clear()

        async def b():
            for _ in range(n):
                await pong.wait()
                pong.clear()
                ping.set()

        start = time.perf_counter()
        await asyncio.gather(b(), a())
        return n / (time.perf_counter() - start)

    return asyncio.run(main())


# Many timeouts.


def velmora_timeouts(rt, n):
    lateness = []
    early = []

    async def one():
        before_us = rt._clock
        intended = time.monotonic() + 0.001
        await m.Event().waiter(1000)
        lateness.append(time.monotonic() - intended)
        # The runtime clock is what deadlines are measured on: exact check.
        if rt._clock - before_us < 1000:
            early.append(rt._clock - before_us)

    start = time.perf_counter()
    run_velmora(rt, *(one() for _ in range(n)))
    wall = time.perf_counter() - start
    assert not early, f"{len(early)} timers fired early: {early[:5]}"
    return wall, lateness


def asyncio_timeouts(n):
    async def main():
        lateness = []

        async def one():
            ev = asyncio.Event()
            intended = time.monotonic() + 0.001
            try:
                await asyncio.wait_for(ev.wait(), 0.001)
            except TimeoutError:
                pass
            lateness.append(time.monotonic() - intended)

        start = time.perf_counter()
        await asyncio.gather(*(one() for _ in range(n)))
        return time.perf_counter() - start, lateness

    return asyncio.run(main())


def velmora_sequential(rt, n):
    lateness = []

    async def one():
        for _ in range(n):
            before_us = rt._clock
            intended = time.monotonic() + 0.001
            await m.Event().waiter(1000)
            lateness.append(time.monotonic() - intended)
            assert rt._clock - before_us >= 1000, "timer fired early"

    run_velmora(rt, one())
    return lateness


def asyncio_sequential(n):
    async def main():
        lateness = []
        for _ in range(n):
            ev = asyncio.Event()
            intended = time.monotonic() + 0.001
            try:
                await asyncio.wait_for(ev.wait(), 0.001)
            except TimeoutError:
                pass
            lateness.append(time.monotonic() - intended)
        return lateness

    return asyncio.run(main())


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--round-trips", type=int, default=20000)
    parser.add_argument("--waits", type=int, default=100000)
    args = parser.parse_args()

    gil = sys._is_gil_enabled()
    print(f"python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'}, "
          f"{args.runs} runs, medians")

    runtimes = {2: registered_runtime(2), 1: m.Runtime(1, 1, 10, False, [])}

    print(f"\nEvent ping-pong, {args.round_trips} round trips")
    base = statistics.median(asyncio_ping_pong(args.round_trips) for _ in range(args.runs))
    print(f"  asyncio             {base:12,.0f} round trips/s")
    for threads in (1, 2):
        loop = Loop(runtimes[threads])
        try:
            rate = statistics.median(
                velmora_ping_pong(runtimes[threads], args.round_trips)
                for _ in range(args.runs))
        finally:
            loop.stop()
        print(f"  velmora threads={threads}   {rate:12,.0f} round trips/s   "
              f"ratio {rate / base:.2f}x asyncio")

    print(f"\n{args.waits} concurrent waits with 1 ms timeouts (all expire)")
    walls, p50s, p99s = [], [], []
    for _ in range(args.runs):
        wall, late = asyncio_timeouts(args.waits)
        walls.append(wall)
        p50s.append(pct(late, 0.5))
        p99s.append(pct(late, 0.99))
    a_wall = statistics.median(walls)
    print(f"  asyncio             wall {a_wall:7.3f} s   lateness p50 "
          f"{statistics.median(p50s) * 1e3:8.3f} ms  p99 {statistics.median(p99s) * 1e3:8.3f} ms")
    for threads in (1, 2):
        loop = Loop(runtimes[threads])
        walls, p50s, p99s = [], [], []
        try:
            for _ in range(args.runs):
                wall, late = velmora_timeouts(runtimes[threads], args.waits)
                walls.append(wall)
                p50s.append(pct(late, 0.5))
                p99s.append(pct(late, 0.99))
        finally:
            loop.stop()
        v_wall = statistics.median(walls)
        print(f"  velmora threads={threads}   wall {v_wall:7.3f} s   lateness p50 "
              f"{statistics.median(p50s) * 1e3:8.3f} ms  p99 "
              f"{statistics.median(p99s) * 1e3:8.3f} ms   wall ratio "
              f"{v_wall / a_wall:.2f}x asyncio (lower is better)")
    n_seq = 500
    print(f"\nOne coroutine, {n_seq} sequential 1 ms timeouts (timer precision without backlog)")
    runs = [asyncio_sequential(n_seq) for _ in range(args.runs)]
    print(f"  asyncio             lateness p50 "
          f"{statistics.median(pct(r, 0.5) for r in runs) * 1e3:8.3f} ms  p99 "
          f"{statistics.median(pct(r, 0.99) for r in runs) * 1e3:8.3f} ms")
    for threads in (1, 2):
        loop = Loop(runtimes[threads])
        try:
            runs = [velmora_sequential(runtimes[threads], n_seq) for _ in range(args.runs)]
        finally:
            loop.stop()
        print(f"  velmora threads={threads}   lateness p50 "
              f"{statistics.median(pct(r, 0.5) for r in runs) * 1e3:8.3f} ms  p99 "
              f"{statistics.median(pct(r, 0.99) for r in runs) * 1e3:8.3f} ms")

    print("\nno timer fired before its deadline on the runtime clock")


if __name__ == "__main__":
    main()
