"""Many child processes at once on velmora.

    python examples/subprocess_fanout.py [--jobs 200] [--parallel 32]

Each job pipes a few kilobytes into `sha256sum` and reads the digest back;
every digest is checked against hashlib. A Semaphore bounds how many
children run at a time. Then one child that would run for a minute gets a
timeout, and a group of sleeping children is cancelled: each is killed and
reaped before the exception reaches the caller.
"""

import argparse
import hashlib
import os
import time

import velmora
from velmora import process


async def digest(data: bytes, limit: velmora.Semaphore) -> str:
    async with limit:
        done = await process.run(["sha256sum"], input=data, capture_output=True,
                                 check=True, timeout=30)
    return done.stdout.split()[0].decode()


async def sleeper(pids: list[int]) -> None:
    async with await process.open(["sleep", "60"]) as proc:
        pids.append(proc.pid)
        await proc.wait()


def reaped(pid: int) -> bool:
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return True
    return False


async def main(jobs: int, parallel: int) -> None:
    limit = velmora.Semaphore(parallel)
    inputs = [os.urandom(4096 + i) for i in range(jobs)]
    start = time.perf_counter()
    digests = await velmora.gather(*(digest(data, limit) for data in inputs))
    elapsed = time.perf_counter() - start
    assert digests == [hashlib.sha256(data).hexdigest() for data in inputs]
    print(f"{jobs} children, {parallel} at a time: every digest matched "
          f"in {elapsed * 1000:.0f} ms")

    try:
        await process.run(["sleep", "60"], timeout=0.2)
    except TimeoutError:
        print("a child past its timeout was killed and reaped")

    pids: list[int] = []
    tasks = [velmora.spawn(sleeper(pids)) for _ in range(20)]
    while len(pids) < len(tasks):
        await velmora.sleep(0.01)
    for task in tasks:
        task.cancel()
    for task in tasks:
        try:
            await task
        except velmora.CancelledError:
            pass
    assert all(reaped(pid) for pid in pids)
    print(f"{len(pids)} cancelled children: every one killed and reaped")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=32)
    args = parser.parse_args()
    velmora.run(main(args.jobs, args.parallel))
