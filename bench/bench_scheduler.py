"""Spawn-and-finish and yield-step throughput, velmora against asyncio.

    .venv/bin/python bench/bench_scheduler.py
"""

import asyncio
import threading
import types

from harness import Running, median_time, report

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


def asyncio_spawn():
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

    asyncio.run(main())


def asyncio_yield():
    async def main():
        async def child():
            for _ in range(YIELD_STEPS):
                await pass_turn()  # asyncio reschedules a bare yield too

        await asyncio.gather(*(child() for _ in range(YIELD_COROS)))

    asyncio.run(main())


def main():
    base_spawn = median_time(asyncio_spawn)
    base_yield = median_time(asyncio_yield)
    rows = []
    for threads in (1, 2):
        with Running(threads) as rt:
            rows.append((f"spawn+finish {SPAWN_N:,} threads={threads}",
                         median_time(lambda: velmora_spawn(rt)), base_spawn, "asyncio"))
            rows.append((f"yield {YIELD_COROS}x{YIELD_STEPS} threads={threads}",
                         median_time(lambda: velmora_yield(rt)), base_yield, "asyncio"))
    report("scheduler throughput (median of 5)", rows)


if __name__ == "__main__":
    main()
