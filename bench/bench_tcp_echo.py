"""TCP echo under many connections: a velmora echo server (the handler of
examples/echo_server.py) against asyncio's default loop and uvloop, each with
a streams server (the same handler on asyncio streams) and a protocol server
(an asyncio.Protocol writing back from data_received, their fastest form).

Each server runs in its own process (velmora with 1 and with 2 worker
threads: a runtime's configuration is fixed per process); one load client
process (bench/load_echo.py, on uvloop) drives every server the same way:
100 connections, each doing request/response round trips of 64 bytes,
bounded in count and time. Result: messages echoed per second, the median of
several runs (taking turns among the servers) after a warm-up run. Usage:

    python bench/bench_tcp_echo.py [--runs 5] [--connections 100] [--duration 3]
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import (BENCH_DIR, Server, baseline_servers, load_rows, print_load,  # noqa: E402
                     take_turns, velmora_env)

CLIENT_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class BenchmarkFailure(RuntimeError):
    """A server misbehaved under load: errors, a hang or dropped connections."""


def servers():
    """(Server, command) for every server measured."""
    script = os.path.join(BENCH_DIR, "echo_servers.py")
    out = [(Server("velmora", threads=t), [sys.executable, script, "velmora", "--threads", str(t)])
           for t in (1, 2)]
    out += [(s, [sys.executable, script, s.side, "--api", s.api]) for s in baseline_servers()]
    return out


def load(server, args, duration):
    cmd = [sys.executable, os.path.join(BENCH_DIR, "load_echo.py"), "--port", str(server.port),
           "--connections", str(args.connections), "--messages", str(args.messages),
           "--size", str(args.size), "--duration", str(duration)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=CLIENT_ENV,
                          timeout=duration + 60)
    if proc.returncode != 0:
        raise BenchmarkFailure(f"load client failed:\n{proc.stderr}")
    result = json.loads(proc.stdout)
    failure = server.failure()
    if result["error_count"] or failure:
        raise BenchmarkFailure(f"{' '.join(server.cmd[2:])}: {result['error_count']} errors "
                               f"{result['errors']}; {failure or 'server still up'}")
    return result["rate"]


def measure(args):
    """{Server: [messages/s of each run]}, the runs taking turns among the
    servers after a warm-up run of each."""
    return take_turns([(server, cmd, velmora_env() if server.side == "velmora" else None)
                       for server, cmd in servers()],
                      lambda server, warm_up: load(server, args, 1.0 if warm_up
                                                   else args.duration),
                      args.runs)


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--messages", type=int, default=50_000, help="at most, per connection")
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--duration", type=float, default=3.0)
    return parser.parse_args(argv)


def case(args):
    return f"{args.connections} connections x {args.size} B round trips, {args.duration:g} s"


def collect(argv=None):
    """Result rows for bench/run_all.py: messages per second, with every run's value."""
    args = parse_args(argv)
    return load_rows("tcp echo", case(args), "messages/s", measure(args))


def main():
    args = parse_args()
    print_load(f"TCP echo, {case(args)} (median of {args.runs})", "messages/s", measure(args))


if __name__ == "__main__":
    main()
