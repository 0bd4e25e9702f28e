"""Pure-Python CPU work spread over coroutines.

    python examples/parallel_cpu.py

Runs the same work with 1 worker thread and with one per CPU (each in a
process of its own: a runtime's configuration is fixed per process) and
prints the times. On a free-threaded interpreter the coroutines run in
parallel; with the GIL they cannot, and the two times are alike.
"""

import os
import subprocess
import sys
import time

import velmora

CHUNKS = 16
LIMIT = 200_000


def count_primes(lo: int, hi: int) -> int:
    count = 0
    for n in range(max(lo, 2), hi):
        d = 2
        while d * d <= n:
            if n % d == 0:
                break
            d += 1
        else:
            count += 1
    return count


async def chunk(i: int) -> int:
    step = LIMIT // CHUNKS
    return count_primes(i * step, (i + 1) * step)


async def work() -> int:
    return sum(await velmora.gather(*(chunk(i) for i in range(CHUNKS))))


def measure(threads: int) -> None:
    start = time.perf_counter()
    total = velmora.run(work(), threads=threads)
    print(f"{threads} {total} {time.perf_counter() - start:.3f}")


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--threads":
        measure(int(sys.argv[2]))
        return
    gil = "enabled" if sys._is_gil_enabled() else "disabled"
    print(f"Python {sys.version.split()[0]}, GIL {gil}, {os.cpu_count()} CPUs")
    results = {}
    for threads in sorted({1, os.cpu_count() or 1}):
        out = subprocess.run([sys.executable, __file__, "--threads", str(threads)],
                             capture_output=True, text=True, check=True).stdout.split()
        results[threads] = float(out[2])
        print(f"threads={threads}: {out[1]} primes below {LIMIT:,} in {out[2]} s")
    if len(results) > 1:
        one, many = results[1], results[max(results)]
        print(f"speed-up with {max(results)} threads: {one / many:.2f}x")


if __name__ == "__main__":
    main()
