"""Spawn-and-finish and yield-step throughput, velmora against asyncio on
its default loop and on uvloop (when installed).

    .venv/bin/python bench/bench_scheduler.py
"""

import argparse
import asyncio
import os
import sys
import threading
import types

sys.path.insert(0, os.path.dirname(__file__))
from harness import Running, loop_factories, median_time, report, row, run_on  # noqa: E402

SPAWN_N = 100_000
YIELD_COROS, YIELD_STEPS = 1_000, 100


@types.coroutine
def pass_turn():
    yield None


def velmora_spawn(rt):
    done = threading.Event()
    finished = []

    async def child():
        finished.append(None)
        if len(finished) == SPAWN_N:
            done.set()

    async def root():
        spawn = rt._spawn_coro
        for _ in range(SPAWN_N):
            spawn(child())

    rt._spawn_coro(root())
    done.wait()


def velmora_yield(rt):
    done = threading.Event()
    finished = []

    async def child():
        for _ in range(YIELD_STEPS):
            await pass_turn()
        finished.append(None)
        if len(finished) == YIELD_COROS:
            done.set()

    async def root():
        for _ in range(YIELD_COROS):
            rt._spawn_coro(child())

    rt._spawn_coro(root())
    done.wait()


def asyncio_spawn(factory):
    async def main():
        done = asyncio.Event()
        finished = []

        async def child():
            finished.append(None)
            if len(finished) == SPAWN_N:
                done.set()

        loop = asyncio.get_running_loop()
        for _ in range(SPAWN_N):
            loop.create_task(child())
        await done.wait()

    run_on(factory, main())


def asyncio_yield(factory):
    async def main():
        async def child():
            for _ in range(YIELD_STEPS):
                await pass_turn()  # asyncio reschedules a bare yield too

        await asyncio.gather(*(child() for _ in range(YIELD_COROS)))

    run_on(factory, main())


CASES = {"spawn": f"spawn+finish {SPAWN_N:,}", "yield": f"yield {YIELD_COROS}x{YIELD_STEPS}"}


def measure(runs=5):
    """Median seconds: {"baselines": {loop: {case: s}}, "velmora": {threads: {case: s}}}."""
    baselines = {name: {"spawn": median_time(lambda: asyncio_spawn(f), runs),
                        "yield": median_time(lambda: asyncio_yield(f), runs)}
                 for name, f in loop_factories().items()}
    ours = {}
    for threads in (1, 2):
        with Running(threads) as rt:
            ours[threads] = {"spawn": median_time(lambda: velmora_spawn(rt), runs),
                             "yield": median_time(lambda: velmora_yield(rt), runs)}
    return {"baselines": baselines, "velmora": ours}


def collect(argv=None):
    """Result rows for bench/run_all.py: throughput in tasks or steps per second."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    m = measure(parser.parse_args(argv).runs)
    work = {"spawn": SPAWN_N, "yield": YIELD_COROS * YIELD_STEPS}
    units = {"spawn": "tasks/s", "yield": "steps/s"}
    return [row("scheduler", CASES[case], units[case], threads, work[case] / secs[case],
                {name: work[case] / b[case] for name, b in m["baselines"].items()})
            for threads, secs in m["velmora"].items() for case in CASES]


def main():
    m = measure()
    rows = []
    for threads, secs in m["velmora"].items():
        for case, label in CASES.items():
            for name, base in m["baselines"].items():
                rows.append((f"{label} threads={threads}", secs[case], base[case], name))
    report("scheduler throughput (median of 5)", rows)


if __name__ == "__main__":
    main()
