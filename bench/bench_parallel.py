"""Pure-Python CPU work spread over coroutines: examples/parallel_cpu.py's
work (16 chunks of prime counting, gathered) with 1 worker thread and with
2, each in a fresh process, taking turns; the medians of the wall times.
On a free-threaded interpreter the second should take about half as long;
with the GIL the two are alike.

    python bench/bench_parallel.py [--runs 3]
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import ROOT_DIR, row, velmora_env  # noqa: E402

EXAMPLE = os.path.join(ROOT_DIR, "examples", "parallel_cpu.py")
THREADS = (1, 2)


def wall_time(threads):
    """Seconds the example's work takes with `threads` workers."""
    out = subprocess.run([sys.executable, EXAMPLE, "--threads", str(threads)],
                         capture_output=True, text=True, check=True, timeout=600,
                         env=velmora_env()).stdout.split()
    return float(out[2])


def measure(runs):
    times = {t: [] for t in THREADS}
    for _ in range(runs):
        for t in THREADS:
            times[t].append(wall_time(t))
    return {t: statistics.median(s) for t, s in times.items()}


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    return parser.parse_args(argv)


def collect(argv=None):
    """Result rows for bench/run_all.py: milliseconds per run of the work
    (lower is better; no loop to compare with, the target is the speed-up)."""
    medians = measure(parse_args(argv).runs)
    return [row("parallel cpu", "examples/parallel_cpu.py (16 chunks, primes below 200,000)",
                "ms", t, medians[t] * 1000, {}, higher_is_better=False) for t in THREADS]


def main():
    medians = measure(parse_args().runs)
    gil = "GIL enabled" if sys._is_gil_enabled() else "free-threaded"
    for t, secs in medians.items():
        print(f"threads={t}: {secs:.3f} s")
    print(f"speed-up with 2 threads ({gil}): {medians[1] / medians[2]:.2f}x")


if __name__ == "__main__":
    main()
