"""Blocking-pool round trips against asyncio.to_thread (on asyncio's default
loop, and on uvloop when it is installed), in the same run.

1. Sequential: one coroutine hands a tiny call to the pool and awaits it,
   again and again (latency of one round trip).
2. Batch: one coroutine submits many calls at once, then awaits them all
   (throughput of the pool).
3. Sleeping calls: calls that block for 1 ms in native code, many at once
   (the pools overlap the waiting).

Both sides use the same number of threads (asyncio's default executor size).
Each figure is the median of several runs. Usage:
    python bench/bench_blocking.py [--runs 5] [--sequential 2000] [--batch 10000]
                                   [--threads 2]
"""

import argparse
import asyncio
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Running, loop_factories, median_time, report, row  # noqa: E402

import velmora._velmora as m  # noqa: E402

POOL = min(32, (os.cpu_count() or 1) + 4)  # ThreadPoolExecutor's default


def work(x):
    return x + 1


def run_coroutine(rt, make):
    done = threading.Event()
    failure = []

    async def wrapper():
        try:
            await make()
        except BaseException as e:
            failure.append(e)
        finally:
            done.set()

    rt._spawn_coro(wrapper())
    if not done.wait(300):
        raise RuntimeError("benchmark coroutine did not finish")
    if failure:
        raise failure[0]


async def velmora_call(rt, fn, *args):
    ctl, event, result = rt._spawn_blocking(fn, *args)
    await event.waiter(None)
    failed, value = result.fetch()
    if failed:
        raise value
    return value


def velmora_cases(rt, args):
    async def sequential():
        for i in range(args.sequential):
            assert await velmora_call(rt, work, i) == i + 1

    async def batch():
        replies = [rt._spawn_blocking(work, i) for i in range(args.batch)]
        for i, (_, event, result) in enumerate(replies):
            await event.waiter(None)
            assert result.fetch() == [False, i + 1]

    async def sleeping():
        replies = [rt._spawn_blocking(time.sleep, 0.001) for _ in range(args.sleeps)]
        for _, event, _ in replies:
            await event.waiter(None)

    return {name: (lambda f=f: run_coroutine(rt, f))
            for name, f in [("sequential", sequential), ("batch", batch),
                            ("sleeping", sleeping)]}


def asyncio_cases(loop, args):
    async def sequential():
        for i in range(args.sequential):
            assert await asyncio.to_thread(work, i) == i + 1

    async def batch():
        results = await asyncio.gather(*(asyncio.to_thread(work, i) for i in range(args.batch)))
        assert results == [i + 1 for i in range(args.batch)]

    async def sleeping():
        await asyncio.gather(*(asyncio.to_thread(time.sleep, 0.001) for _ in range(args.sleeps)))

    return {name: (lambda f=f: loop.run_until_complete(f()))
            for name, f in [("sequential", sequential), ("batch", batch),
                            ("sleeping", sleeping)]}


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sequential", type=int, default=2000)
    parser.add_argument("--batch", type=int, default=10000)
    parser.add_argument("--sleeps", type=int, default=500)
    parser.add_argument("--threads", type=int, default=2, help="velmora worker threads")
    return parser.parse_args(argv)


def labels(args):
    return {
        "sequential": f"sequential round trips ({args.sequential})",
        "batch": f"batch of {args.batch} calls",
        "sleeping": f"{args.sleeps} calls sleeping 1 ms",
    }


def measure(args):
    """Median seconds per case: {"velmora": {...}, "asyncio": {...}, "uvloop": {...}}."""
    out = {}
    with Running(threads=args.threads, blocking=POOL, register=True) as rt:
        out["velmora"] = {name: median_time(fn, args.runs)
                          for name, fn in velmora_cases(rt, args).items()}
    for name, factory in loop_factories().items():
        # One loop for every run of a side, so its executor's threads are
        # reused just as the blocking pool's are.
        loop = factory()
        try:
            out[name] = {case: median_time(fn, args.runs)
                         for case, fn in asyncio_cases(loop, args).items()}
        finally:
            loop.run_until_complete(loop.shutdown_default_executor())
            loop.close()
    return out


def collect(argv=None):
    """Result rows for bench/run_all.py: calls per second."""
    args = parse_args(argv)
    out = measure(args)
    calls = {"sequential": args.sequential, "batch": args.batch, "sleeping": args.sleeps}
    return [row("blocking", f"{label} ({POOL} pool threads)", "calls/s", args.threads,
                calls[case] / out["velmora"][case],
                {name: calls[case] / secs[case] for name, secs in out.items()
                 if name != "velmora"})
            for case, label in labels(args).items()]


def main():
    args = parse_args()
    gil = "GIL enabled" if sys._is_gil_enabled() else "free-threaded"
    out = measure(args)
    ours = out.pop("velmora")
    names = labels(args)
    report(f"blocking pool vs asyncio.to_thread ({POOL} threads each, {gil}, "
           f"velmora threads={args.threads}, median of {args.runs})",
           [(names[k], ours[k], theirs[k], f"{base}, to_thread")
            for base, theirs in out.items() for k in names])
    for base, theirs in out.items():
        print(f"\nvelmora/{base} time ratios (below 1: velmora faster)")
        for k in names:
            print(f"  {names[k]:<34} {ours[k] / theirs[k]:.2f}")


if __name__ == "__main__":
    main()
