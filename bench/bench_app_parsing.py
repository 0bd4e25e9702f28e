"""What the HTTP benchmark's own request handling costs on this interpreter,
with no event loop and no velmora: examples/http_common.py's Requests.feed
of one keep-alive GET, on one thread, and on two threads at once (each with
its own Requests, sharing only the module, as two workers of one server do).
Prints the CPU time per request (process CPU over requests fed), median of
several alternated rounds.

Every server of bench_http.py runs this code once per request, so it shows
how much of a server's CPU per request the interpreter decides before any
loop is involved: run it with each interpreter.

It measures the module twice: loaded as an import loads it from its .pyc
(unmarshalled code), and compiled from source, as Python runs a main script
or any module when no .pyc can be written or read. On the free-threaded
3.13 build the two differ: compiled code keeps its bytes constants mortal,
and two threads then contend on their reference counts.

    python bench/bench_app_parsing.py [--rounds 5] [--requests 200000]
"""

import argparse
import marshal
import os
import statistics
import sys
import threading
import time

HTTP_COMMON = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "examples", "http_common.py")

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"


def load_requests(from_pyc):
    """http_common's Requests class, from a module whose code was compiled
    from source or, like an import from a .pyc, unmarshalled."""
    with open(HTTP_COMMON) as f:
        code = compile(f.read(), HTTP_COMMON, "exec")
    if from_pyc:
        code = marshal.loads(marshal.dumps(code))
    namespace = {"__name__": "http_common"}
    exec(code, namespace)
    return namespace["Requests"]


def feed_many(Requests, n):
    requests = Requests()
    for _ in range(n):
        answers, close = requests.feed(REQUEST)
        assert answers and not close


def cpu_per_request_us(Requests, threads, n):
    """Process CPU microseconds per request with `threads` threads feeding
    `n` requests each."""
    workers = [threading.Thread(target=feed_many, args=(Requests, n)) for _ in range(threads)]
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
    classes = {"from .pyc": load_requests(True), "from source": load_requests(False)}
    cases = [(how, threads) for how in classes for threads in (1, 2)]
    figures = {case: [] for case in cases}
    for i in range(args.rounds):
        for how, threads in (cases if i % 2 == 0 else cases[::-1]):
            figures[how, threads].append(
                cpu_per_request_us(classes[how], threads, args.requests))
    gil = "GIL enabled" if sys._is_gil_enabled() else "free-threaded"
    print(f"{sys.version.split()[0]} ({gil}), median of {args.rounds} rounds:")
    for (how, threads), values in figures.items():
        runs = ", ".join(f"{v:.2f}" for v in values)
        print(f"  {how}, {threads} thread(s): {statistics.median(values):.2f} µs CPU per "
              f"request   runs: {runs}")


if __name__ == "__main__":
    main()
