"""Event benchmarks against asyncio (its default loop, and uvloop when it is
installed), measured in the same process run.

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
import os
import statistics
import sys
import threading
import time

import velmora._velmora as m

sys.path.insert(0, os.path.dirname(__file__))
from harness import loop_factories, row, run_on  # noqa: E402
from velmora._runtime import _fresh_signal_pair  # noqa: E402


class Loop:
    """`rt._run()` on a background thread."""

    def __init__(self, rt):
        self.rt = rt
        _fresh_signal_pair(rt)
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


def asyncio_ping_pong(n, factory=asyncio.new_event_loop):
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

    return run_on(factory, main())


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


async def asyncio_expiring_wait(lateness):
    """One 1 ms wait on an Event nobody sets; records how late it ended."""
    ev = asyncio.Event()
    intended = time.monotonic() + 0.001
    try:
        await asyncio.wait_for(ev.wait(), 0.001)
    except TimeoutError:
        pass
    lateness.append(time.monotonic() - intended)


def asyncio_timeouts(n, factory=asyncio.new_event_loop):
    async def main():
        lateness = []
        start = time.perf_counter()
        await asyncio.gather(*(asyncio_expiring_wait(lateness) for _ in range(n)))
        return time.perf_counter() - start, lateness

    return run_on(factory, main())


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


def asyncio_sequential(n, factory=asyncio.new_event_loop):
    async def main():
        lateness = []
        for _ in range(n):
            await asyncio_expiring_wait(lateness)
        return lateness

    return run_on(factory, main())


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--round-trips", type=int, default=20000)
    parser.add_argument("--waits", type=int, default=100000)
    return parser.parse_args(argv)


N_SEQ = 500


def measure(args):
    """Medians over args.runs runs, by side ("asyncio", "uvloop", or the
    velmora thread count): ping-pong rate, the concurrent timeouts' wall time
    and lateness p50/p99, and the sequential timeouts' lateness p50/p99."""
    runtimes = {2: registered_runtime(2), 1: m.Runtime(1, 1, 10, False, [])}
    factories = loop_factories()
    out = {side: {} for side in [*factories, 1, 2]}

    for name, factory in factories.items():
        out[name]["ping_pong"] = statistics.median(
            asyncio_ping_pong(args.round_trips, factory) for _ in range(args.runs))
    for threads in (1, 2):
        loop = Loop(runtimes[threads])
        try:
            out[threads]["ping_pong"] = statistics.median(
                velmora_ping_pong(runtimes[threads], args.round_trips)
                for _ in range(args.runs))
        finally:
            loop.stop()

    def timeouts(side, fn):
        walls, p50s, p99s = [], [], []
        for _ in range(args.runs):
            wall, late = fn()
            walls.append(wall)
            p50s.append(pct(late, 0.5))
            p99s.append(pct(late, 0.99))
        out[side]["wall"] = statistics.median(walls)
        out[side]["late_p50"] = statistics.median(p50s)
        out[side]["late_p99"] = statistics.median(p99s)

    for name, factory in factories.items():
        timeouts(name, lambda: asyncio_timeouts(args.waits, factory))
    for threads in (1, 2):
        loop = Loop(runtimes[threads])
        try:
            timeouts(threads, lambda: velmora_timeouts(runtimes[threads], args.waits))
        finally:
            loop.stop()

    def sequential(side, fn):
        runs = [fn() for _ in range(args.runs)]
        out[side]["seq_p50"] = statistics.median(pct(r, 0.5) for r in runs)
        out[side]["seq_p99"] = statistics.median(pct(r, 0.99) for r in runs)

    for name, factory in factories.items():
        sequential(name, lambda: asyncio_sequential(N_SEQ, factory))
    for threads in (1, 2):
        loop = Loop(runtimes[threads])
        try:
            sequential(threads, lambda: velmora_sequential(runtimes[threads], N_SEQ))
        finally:
            loop.stop()
    return out


def collect(argv=None):
    """Result rows for bench/run_all.py."""
    args = parse_args(argv)
    out = measure(args)
    cases = [
        ("ping_pong", f"Event ping-pong, {args.round_trips} round trips", "round trips/s",
         True, 1),
        ("wall", f"{args.waits} concurrent 1 ms timeouts, all expire", "timeouts/s", True,
         None),
        ("late_p50", f"{args.waits} concurrent 1 ms timeouts: lateness p50", "ms", False, 1e3),
        ("late_p99", f"{args.waits} concurrent 1 ms timeouts: lateness p99", "ms", False, 1e3),
        ("seq_p50", f"{N_SEQ} sequential 1 ms timeouts: lateness p50", "ms", False, 1e3),
        ("seq_p99", f"{N_SEQ} sequential 1 ms timeouts: lateness p99", "ms", False, 1e3),
    ]
    baselines = [name for name in out if isinstance(name, str)]

    def value(side, key, scale):
        if scale is None:  # a wall time, reported as a rate
            return args.waits / out[side][key]
        return out[side][key] * scale

    return [row("events", label, unit, threads, value(threads, key, scale),
                {name: value(name, key, scale) for name in baselines}, higher)
            for threads in (1, 2) for key, label, unit, higher, scale in cases]


def main():
    args = parse_args()
    gil = sys._is_gil_enabled()
    print(f"python {sys.version.split()[0]}, GIL {'enabled' if gil else 'disabled'}, "
          f"{args.runs} runs, medians")
    out = measure(args)
    baselines = [name for name in out if isinstance(name, str)]

    print(f"\nEvent ping-pong, {args.round_trips} round trips")
    for name in baselines:
        print(f"  {name:<19} {out[name]['ping_pong']:12,.0f} round trips/s")
    base = out["asyncio"]["ping_pong"]
    for threads in (1, 2):
        rate = out[threads]["ping_pong"]
        print(f"  velmora threads={threads}   {rate:12,.0f} round trips/s   "
              f"ratio {rate / base:.2f}x asyncio")

    print(f"\n{args.waits} concurrent waits with 1 ms timeouts (all expire)")
    for name in baselines:
        r = out[name]
        print(f"  {name:<19} wall {r['wall']:7.3f} s   lateness p50 "
              f"{r['late_p50'] * 1e3:8.3f} ms  p99 {r['late_p99'] * 1e3:8.3f} ms")
    a_wall = out["asyncio"]["wall"]
    for threads in (1, 2):
        r = out[threads]
        print(f"  velmora threads={threads}   wall {r['wall']:7.3f} s   lateness p50 "
              f"{r['late_p50'] * 1e3:8.3f} ms  p99 "
              f"{r['late_p99'] * 1e3:8.3f} ms   wall ratio "
              f"{r['wall'] / a_wall:.2f}x asyncio (lower is better)")

    print(f"\nOne coroutine, {N_SEQ} sequential 1 ms timeouts (timer precision without backlog)")
    for side in [*baselines, 1, 2]:
        label = side if isinstance(side, str) else f"velmora threads={side}"
        print(f"  {label:<19} lateness p50 {out[side]['seq_p50'] * 1e3:8.3f} ms  p99 "
              f"{out[side]['seq_p99'] * 1e3:8.3f} ms")

    print("\nno timer fired before its deadline on the runtime clock")


if __name__ == "__main__":
    main()
