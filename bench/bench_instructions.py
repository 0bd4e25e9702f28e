"""Work per request, counted: the user-space instructions each server of the
HTTP hello and TCP echo benchmarks runs per request or echoed message, under
valgrind's callgrind; and those of velmora's readiness ping-pong
(bench_readiness.py) per round trip, with 1 worker and with 2.

Timed runs on two shared cores move by 10-20% from round to round; an
instruction count does not depend on what else the machine is doing. Each
server runs twice under callgrind (every thread counted), once serving a
small fixed number of requests and once a large one, over the same number
of connections; the difference of the two totals divided by the difference
of the requests is the work of one request, start-up and connection set-up
cancelled out. Under callgrind a server runs some fifty times slower than
its client, so a poll finds most connections ready: the count is that of a
server under full load. How many a poll finds still varies a little: runs
of a single-threaded server agree within about 2%. With two workers,
valgrind's own thread scheduling decides how the work falls between them,
and runs differ more (velmora's echo at threads=2 counted 4,135 to 4,927
instructions per message in four runs).

What it does not count: the kernel's side of the system calls (the larger
part of an echo's CPU time, and the same calls for every server), and what
a count cannot show (cache misses, contended atomics). The timed load
benchmarks measure those. Needs valgrind (Debian's package). Usage:

    python bench/bench_instructions.py [--ft-python PY] [--connections 50]
                                       [--small 40] [--large 340]
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
import bench_http  # noqa: E402
import bench_tcp_echo  # noqa: E402
from harness import (BENCH_DIR, CLIENT_ENV, BenchmarkFailure, Server,  # noqa: E402
                     ServerProcess, interpreters, velmora_env)

# valgrind starts a free-threaded interpreter and its imports slowly.
START_TIMEOUT = 300
# Writing the count out takes a few seconds after the last request.
STOP_TIMEOUT = 120


def http_client(port, args, count):
    cmd = [sys.executable, os.path.join(BENCH_DIR, "load_http.py"), "--port", str(port),
           "--connections", str(args.connections), "--requests", str(count)]
    return cmd, "requests"


def echo_client(port, args, count):
    cmd = [sys.executable, os.path.join(BENCH_DIR, "load_echo.py"), "--port", str(port),
           "--connections", str(args.connections), "--messages", str(count),
           "--duration", "100000", "--grace", "600"]
    return cmd, "messages"


def workloads(args):
    """(benchmark, case, unit, [(Server, command)], client) per workload."""
    runs = f"{args.large} against {args.small} each"
    http_args = argparse.Namespace(ft_python=args.ft_python)
    echo_args = argparse.Namespace(ft_python=args.ft_python, server_extra=[])
    return [
        ("http", f"hello, keep-alive, {args.connections} connections, {runs}",
         "instructions/request", bench_http.servers(http_args), http_client),
        ("tcp echo", f"{args.connections} connections x 64 B round trips, {runs}",
         "instructions/message", bench_tcp_echo.servers(echo_args), echo_client),
    ]


def callgrind(out, cmd):
    """`cmd` run under callgrind, its count written to `out` as it ends."""
    return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd]


def counted(server, cmd, client, args, count):
    """Instructions the server ran, whole life, serving `count` requests on
    each connection."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        velmora = server.side == "velmora"
        # valgrind writes the count as the process ends, so the server must
        # end by itself: velmora by Ctrl-C, which its run() turns into a clean
        # exit (under valgrind, SIGTERM left it spinning instead of ending
        # it); the asyncio servers by SIGTERM, as in the timed jobs.
        with ServerProcess(callgrind(out, cmd), env=velmora_env() if velmora else None,
                           start_timeout=START_TIMEOUT,
                           stop_signal=signal.SIGINT if velmora else signal.SIGTERM,
                           stop_timeout=STOP_TIMEOUT) as proc:
            client_cmd, key = client(proc.port, args, count)
            run = subprocess.run(client_cmd, capture_output=True, text=True, env=CLIENT_ENV,
                                 timeout=1800)
            result = json.loads(run.stdout) if run.returncode == 0 else None
            failure = proc.failure()
        if result is None or result["error_count"] or failure:
            errors = run.stderr[-2000:] if result is None else result["errors"]
            raise BenchmarkFailure(f"{' '.join(cmd[1:])}: {errors}; "
                                   f"{failure or 'server still up'}")
        if proc.killed:
            raise BenchmarkFailure(f"{' '.join(cmd[1:])}: did not stop within {STOP_TIMEOUT} s")
        if result[key] != count * args.connections:
            raise BenchmarkFailure(f"{' '.join(cmd[1:])}: served {result[key]} of "
                                   f"{count * args.connections}")
        if not os.path.exists(out):
            raise BenchmarkFailure(f"{' '.join(cmd[1:])}: callgrind wrote no count")
        return callgrind_total(out)


def per_request(server, cmd, client, args):
    """Instructions per request: the small and the large run side by side
    (valgrind runs a process's threads one at a time, so two fit two cores)."""
    with ThreadPoolExecutor(2) as pool:
        small, large = pool.map(lambda n: counted(server, cmd, client, args, n),
                                (args.small, args.large))
    return (large - small) / ((args.large - args.small) * args.connections)


def callgrind_total(path):
    """The instruction total of callgrind's output file at `path`."""
    with open(path) as f:
        match = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
    if not match:
        raise BenchmarkFailure(f"no total in callgrind's output {path}")
    return int(match.group(1))


def ping_pong_total(python, threads, round_trips):
    """Instructions of a whole process running bench_readiness.py's
    coroutine ping-pong: a warm-up and one timed run of `round_trips`."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(callgrind(out, [python, os.path.join(BENCH_DIR, "bench_readiness.py"),
                                       "--velmora-coroutines", "--threads", str(threads),
                                       "--round-trips", str(round_trips), "--runs", "1"]),
                       env=velmora_env(), capture_output=True, check=True, timeout=1800)
        return callgrind_total(out)


def ping_pong(args):
    """The readiness ping-pong with 1 worker and with 2 on every
    interpreter: instructions per round trip."""
    small, large = 20 * args.small, 20 * args.large
    counts = {}
    for interp in interpreters(args.ft_python):
        for threads in (1, 2):
            with ThreadPoolExecutor(2) as pool:
                low, high = pool.map(lambda n: ping_pong_total(interp.path, threads, n),
                                     (small, large))
            server = Server("velmora", threads=threads, python=interp.label,
                            free_threaded=interp.free_threaded)
            # Two runs of each count: the warm-up and the timed one.
            counts[server] = (high - low) / (2 * (large - small))
    return ("readiness scaling", f"socket-pair ping-pong, coroutines, {large} against "
            f"{small} round trips", "instructions/round trip", counts)


def measure(args):
    """[(benchmark, case, unit, {Server: instructions per request})]."""
    if shutil.which("valgrind") is None:
        raise RuntimeError("valgrind is not installed (apt-get install valgrind)")
    out = []
    for bench, case, unit, servers, client in workloads(args):
        out.append((bench, case, unit,
                    {server: per_request(server, cmd, client, args) for server, cmd in servers}))
    out.append(ping_pong(args))
    return out


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ft-python", help="a free-threaded interpreter whose servers "
                        "are counted too (velmora installed)")
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--small", type=int, default=40, help="requests per connection")
    parser.add_argument("--large", type=int, default=340, help="requests per connection")
    return parser.parse_args(argv)


def collect(argv=None):
    """Result rows for bench/run_all.py: one per server and workload."""
    rows = []
    for bench, case, unit, counts in measure(parse_args(argv)):
        for server, value in counts.items():
            rows.append({"kind": "count", "benchmark": bench, "case": case, "unit": unit,
                         "server": server.label, "threads": server.threads,
                         "python": server.python, "free_threaded": server.free_threaded,
                         "value": value})
    return rows


def main():
    for bench, case, unit, counts in measure(parse_args()):
        print(f"\n{bench}: {case} ({unit})")
        for server, value in counts.items():
            threads = "" if server.threads is None else f" threads={server.threads}"
            print(f"  {server.label}{threads} [{server.python}]: {value:,.0f}")


if __name__ == "__main__":
    main()
