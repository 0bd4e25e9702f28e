"""TCP echo under many connections: a velmora echo server (the handler of
examples/echo_server.py) against asyncio's default loop and uvloop, each with
a streams server (the same handler on asyncio streams) and a protocol server
(an asyncio.Protocol writing back from data_received, their fastest form).

Each server runs in its own process (velmora with 1 and with 2 worker
threads: a runtime's configuration is fixed per process); one load client
process (bench/load_echo.py, on uvloop) drives every server the same way:
100 connections, each doing request/response round trips of 64 bytes,
bounded in count and time. Result: messages echoed per second and the
server's CPU time (user plus system) per message, the medians of several runs
(taking turns among the servers) after a warm-up run.

With --latency the same servers are measured latency-bound: 3 connections of
1 KiB messages, each waiting for its whole echo before sending the next, so
that the time of one round trip through the server (its wake-up and hand-off
costs), not the rate it can absorb, sets the result. Usage:

    python bench/bench_tcp_echo.py [--latency] [--runs 5] [--connections 100]
                                   [--size 64] [--duration 3]
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import (BENCH_DIR, CLIENT_ENV, BenchmarkFailure, interpreters,  # noqa: E402
                     load_rows, load_servers, print_load, take_turns)


def servers(args):
    """(Server, command) for every server measured."""
    script = os.path.join(BENCH_DIR, "echo_servers.py")
    out = []
    for server, python in load_servers(interpreters(args.ft_python)):
        if server.side == "velmora":
            cmd = [python, script, "velmora", "--threads", str(server.threads)]
        else:
            cmd = [python, script, server.side, "--api", server.api]
        out.append((server, cmd + args.server_extra))
    return out


def load(server, args, duration):
    cmd = [sys.executable, os.path.join(BENCH_DIR, "load_echo.py"), "--port", str(server.port),
           "--connections", str(args.connections), "--messages", str(args.messages),
           "--size", str(args.size), "--duration", str(duration)] + args.client_extra
    proc = subprocess.run(cmd, capture_output=True, text=True, env=CLIENT_ENV,
                          timeout=duration + 60)
    if proc.returncode != 0:
        raise BenchmarkFailure(f"load client failed:\n{proc.stderr}")
    result = json.loads(proc.stdout)
    failure = server.failure()
    if result["error_count"] or failure:
        raise BenchmarkFailure(f"{' '.join(server.cmd[2:])}: {result['error_count']} errors "
                               f"{result['errors']}; {failure or 'server still up'}")
    return result["rate"], result["messages"]


def measure(args):
    """{Server: [messages/s of each run]}, the runs taking turns among the
    servers after a warm-up run of each."""
    return take_turns(servers(args), lambda server, seconds: load(server, args, seconds), args)


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--latency", action="store_true",
                        help="the latency-bound case: defaults of 3 connections x 1 KiB")
    parser.add_argument("--ft-python", help="a free-threaded interpreter whose servers "
                        "are measured too (velmora installed)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--connections", type=int, default=None, help="100 (3 with --latency)")
    parser.add_argument("--messages", type=int, default=None,
                        help="at most, per connection: 50,000 (1,000,000 with --latency)")
    parser.add_argument("--size", type=int, default=None, help="bytes: 64 (1024 with --latency)")
    parser.add_argument("--duration", type=float, default=3.0)
    args = parser.parse_args(argv)
    # Set by bench_tls_echo.py: the same benchmark over TLS.
    args.server_extra, args.client_extra = [], []
    defaults = (3, 1_000_000, 1024) if args.latency else (100, 50_000, 64)
    for name, value in zip(("connections", "messages", "size"), defaults):
        if getattr(args, name) is None:
            setattr(args, name, value)
    return args


def benchmark(args):
    return "tcp echo, latency-bound" if args.latency else "tcp echo"


def case(args):
    size = f"{args.size // 1024} KiB" if args.size % 1024 == 0 else f"{args.size} B"
    return f"{args.connections} connections x {size} round trips, {args.duration:g} s"


def collect(argv=None):
    """Result rows for bench/run_all.py: messages per second, with every run's value."""
    args = parse_args(argv)
    return load_rows(benchmark(args), case(args), "messages/s", measure(args))


def main():
    args = parse_args()
    print_load(f"{benchmark(args)}, {case(args)} (median of {args.runs})", "messages/s",
               measure(args))


if __name__ == "__main__":
    main()
