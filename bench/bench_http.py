"""HTTP hello under wrk: examples/http_hello.py on velmora (1 and 2 worker
threads) against its asyncio counterparts in bench/http_hello_asyncio.py (on
asyncio streams, and as an asyncio.Protocol answering from data_received) on
asyncio's default loop and on uvloop.

Each server runs in its own process; `wrk -t1 -c50 -d5s` (keep-alive
connections to 127.0.0.1 only) measures requests per second, and the
server's CPU time (user plus system) per request: the medians of several
runs, taking turns among the servers, after a 1 s warm-up run of each.
Needs wrk (Debian's package). Usage:

    python bench/bench_http.py [--runs 3] [--connections 50] [--duration 5]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import (BENCH_DIR, CLIENT_ENV, ROOT_DIR, BenchmarkFailure,  # noqa: E402
                     interpreters, load_rows, load_servers, print_load, take_turns)


def servers(args):
    """(Server, command) for every server measured."""
    example = os.path.join(ROOT_DIR, "examples", "http_hello.py")
    ours = os.path.join(BENCH_DIR, "http_hello_asyncio.py")
    out = []
    for server, python in load_servers(interpreters(args.ft_python)):
        if server.side == "velmora":
            out.append((server, [python, example, "--port", "0",
                                 "--threads", str(server.threads)]))
        else:
            out.append((server, [python, ours, "--port", "0", "--loop", server.side,
                                 "--api", server.api]))
    return out


def wrk(server, args, duration):
    url = f"http://{server.host}:{server.port}/"
    assert server.host.startswith("127."), "load goes to the loopback interface only"
    cmd = ["wrk", f"-t{args.wrk_threads}", f"-c{args.connections}", f"-d{duration}s",
           "--timeout", "5s", url]
    out = subprocess.run(cmd, capture_output=True, text=True, env=CLIENT_ENV,
                         timeout=duration + 60).stdout
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    served = re.search(r"(\d+) requests in", out)
    problems = [line.strip() for line in out.splitlines()
                if "Socket errors" in line or "Non-2xx" in line]
    failure = server.failure()
    if not match or not served or problems or failure:
        raise BenchmarkFailure(f"{' '.join(server.cmd[1:])}: {problems or out}; "
                               f"{failure or 'server still up'}")
    return float(match.group(1)), int(served.group(1))


def measure(args):
    """{Server: [requests/s of each run]}."""
    if shutil.which("wrk") is None:
        raise RuntimeError("wrk is not installed (apt-get install wrk)")
    return take_turns(servers(args), lambda server, seconds: wrk(server, args, seconds), args,
                      warm_up=1)


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ft-python", help="a free-threaded interpreter whose servers "
                        "are measured too (velmora installed)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--wrk-threads", type=int, default=1)
    return parser.parse_args(argv)


def case(args):
    return (f"hello, keep-alive, wrk -t{args.wrk_threads} -c{args.connections} "
            f"-d{args.duration}s")


def collect(argv=None):
    """Result rows for bench/run_all.py: requests per second, with every run's value."""
    args = parse_args(argv)
    return load_rows("http", case(args), "requests/s", measure(args))


def main():
    args = parse_args()
    print_load(f"HTTP {case(args)} (median of {args.runs})", "requests/s", measure(args))


if __name__ == "__main__":
    main()
