"""Readiness ping-pong (bench_readiness.py's coroutine case) with 1 worker
thread and with 2, each in a fresh process, taking turns round by round
(which goes first alternates), so that a slow spell of the machine falls on
both alike. The target is that 2 workers are no slower than 1; the verdict
takes the median of each round's ratio, the medians of the two are shown
beside it.

    python bench/bench_readiness_scaling.py [--rounds 7] [--round-trips 20000]
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import BENCH_DIR, row, velmora_env  # noqa: E402

THREADS = (1, 2)
CASE = "socket-pair ping-pong, coroutines, 1 and 2 workers taking turns"


def seconds(threads, round_trips, runs):
    """Median seconds of the ping-pong in a fresh process with `threads`."""
    out = subprocess.run([sys.executable, os.path.join(BENCH_DIR, "bench_readiness.py"),
                          "--velmora-coroutines", "--threads", str(threads),
                          "--round-trips", str(round_trips), "--runs", str(runs)],
                         capture_output=True, text=True, check=True, timeout=600,
                         env=velmora_env()).stdout.split()
    return float(out[-1])


def measure(args):
    """{threads: [round trips per second of each round]}."""
    rates = {t: [] for t in THREADS}
    for round_no in range(args.rounds):
        # Every other round the other goes first: going first or second
        # must not favour one of them.
        for t in THREADS if round_no % 2 == 0 else THREADS[::-1]:
            rates[t].append(args.round_trips / seconds(t, args.round_trips, args.runs))
    return rates


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--runs", type=int, default=3, help="timed runs per process")
    parser.add_argument("--round-trips", type=int, default=20000)
    return parser.parse_args(argv)


def collect(argv=None):
    """Result rows for bench/run_all.py: one per thread count, the medians,
    with every round's rate (`runs`) for the same-round ratios."""
    rates = measure(parse_args(argv))
    rows = []
    for t in THREADS:
        r = row("readiness scaling", CASE, "round trips/s", t, statistics.median(rates[t]), {})
        r["runs"] = rates[t]
        rows.append(r)
    return rows


def main():
    rates = measure(parse_args())
    for t in THREADS:
        print(f"threads={t}: {statistics.median(rates[t]):,.0f} round trips/s "
              f"(rounds: {', '.join(f'{v:,.0f}' for v in rates[t])})")
    ratios = [two / one for one, two in zip(rates[1], rates[2])]
    print(f"threads=2 / threads=1, median of the rounds' ratios: {statistics.median(ratios):.2f}x")


if __name__ == "__main__":
    main()
