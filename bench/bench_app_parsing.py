"""What the HTTP benchmark's own request handling costs on this interpreter,
with no event loop and no velmora: examples/http_common.py's Requests.feed
of one keep-alive GET, on one thread, and on two threads at once (each with
its own Requests, sharing only the module, as two workers of one server do).
Prints the CPU time per request (process CPU over requests fed), median of
several alternated rounds.

Every server of bench_http.py runs this code once per request, so it shows
how much of a server's CPU per request the interpreter decides before any
loop is involved: run it with each interpreter.

    python bench/bench_app_parsing.py [--rounds 5] [--requests 200000]
"""

import argparse
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "examples"))
from http_common import Requests  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"


def feed_many(n):
    requests = Requests()
    for _ in range(n):
        answers, close = requests.feed(REQUEST)
        assert answers and not close


def cpu_per_request_us(threads, n):
    """Process CPU microseconds per request with `threads` threads feeding
    `n` requests each."""
    workers = [threading.Thread(target=feed_many, args=(n,)) for _ in range(threads)]
    start = time.process_time()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return (time.process_time() - start) * 1e6 / (n * threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=200_000)
    args = parser.parse_args()
    figures = {1: [], 2: []}
    for i in range(args.rounds):
        for threads in ((1, 2) if i % 2 == 0 else (2, 1)):
            figures[threads].append(cpu_per_request_us(threads, args.requests))
    gil = "GIL enabled" if sys._is_gil_enabled() else "free-threaded"
    print(f"{sys.version.split()[0]} ({gil}), median of {args.rounds} rounds:")
    for threads, values in figures.items():
        runs = ", ".join(f"{v:.2f}" for v in values)
        print(f"  {threads} thread(s): {statistics.median(values):.2f} µs CPU per request"
              f"   runs: {runs}")


if __name__ == "__main__":
    main()
