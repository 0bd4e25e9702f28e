"""Shared pieces of the benchmarks: running a velmora Runtime on a thread,
timing with medians, and printing ratio tables."""

import os
import statistics
import sys
import threading
import time

import velmora._velmora as m
from velmora._runtime import _fresh_signal_pair



def allow_registration():
    """On a GIL build the module refuses to register; benchmarks opt in."""
    if sys._is_gil_enabled():
        sys._is_gil_enabled = lambda: False


class Running:
    """A Runtime whose `_run` executes on a background thread."""

    def __init__(self, threads, blocking=4, register=False):
        self.rt = m.Runtime(threads, blocking, 30, False, [])
        if register:
            allow_registration()
            m.set_runtime(self.rt)

    def __enter__(self):
        _fresh_signal_pair(self.rt)
        self.rt._stopping = False
        self.thread = threading.Thread(target=self.rt._run, daemon=True)
        self.thread.start()
        return self.rt

    def __exit__(self, *exc):
        self.rt._stopping = True
        self.thread.join()


def median_time(fn, runs=5):
    """Median wall time of `fn()` over `runs` runs (after one warm-up)."""
    fn()
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def report(title, rows):
    """rows: (label, velmora seconds, baseline seconds, baseline name)."""
    print(f"\n{title}")
    print(f"{'case':<34} {'velmora':>10} {'baseline':>10} {'speed-up':>9}")
    for label, ours, base, base_name in rows:
        print(f"{label:<34} {ours * 1000:>8.1f}ms {base * 1000:>8.1f}ms {base / ours:>8.2f}x"
              f"  (vs {base_name})")


# Baseline event loops and result rows, shared by every benchmark and by
# bench/run_all.py.


def loop_factories():
    """Event-loop factories for the asyncio baselines, by name: the default
    loop, and uvloop's when it is installed."""
    import asyncio

    factories = {"asyncio": asyncio.new_event_loop}
    try:
        import uvloop
    except ImportError:
        pass
    else:
        factories["uvloop"] = uvloop.new_event_loop
    return factories


def run_on(factory, coro):
    """asyncio.run() on a loop made by `factory`."""
    import asyncio

    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coro)


def row(benchmark, case, unit, threads, velmora, baselines, higher_is_better=True):
    """One result row. `baselines` maps a loop name ("asyncio", "uvloop") to
    the value measured for it in the same run; a missing name is None."""
    return {
        "benchmark": benchmark,
        "case": case,
        "unit": unit,
        "threads": threads,
        "higher_is_better": higher_is_better,
        "velmora": velmora,
        "asyncio": baselines.get("asyncio"),
        "uvloop": baselines.get("uvloop"),
    }


# Servers in their own processes, for the load benchmarks.

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT_DIR = os.path.dirname(BENCH_DIR)


def velmora_env():
    """The environment for a velmora subprocess: opted in on a GIL build."""
    return {**os.environ, "VELMORA_ALLOW_GIL": "1"}


class ServerProcess:
    """A server started as `cmd`, which prints "listening on HOST:PORT" once
    it accepts connections. Stopped with SIGTERM (then killed if it lingers);
    `failure()` tells whether it died or wrote a traceback meanwhile."""

    def __init__(self, cmd, env=None, start_timeout=30):
        self.cmd = cmd
        self.env = env
        self.start_timeout = start_timeout
        self.stderr = ""

    def __enter__(self):
        import re
        import subprocess
        import tempfile

        self._err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=self._err,
                                     text=True, env=self.env, cwd=ROOT_DIR)
        # A server that never says it listens: give up after start_timeout.
        timer = threading.Timer(self.start_timeout, self.proc.kill)
        timer.start()
        try:
            line = self.proc.stdout.readline()
        finally:
            timer.cancel()
        match = re.search(r"listening on ([\d.]+):(\d+)", line)
        if not match:
            self._stop()
            raise RuntimeError(f"server {self.cmd} did not start: {line!r}\n{self.stderr}")
        self.host, self.port = match.group(1), int(match.group(2))
        return self

    def failure(self):
        """None while the server runs and has written no traceback."""
        if self.proc.poll() is not None:
            return f"server exited with {self.proc.returncode}"
        self._err.seek(0)
        err = self._err.read()
        if "Traceback" in err:
            return "server wrote a traceback:\n" + err
        return None

    def _stop(self):
        import subprocess

        if self.proc.poll() is None:
            # SIGTERM's default action: no server depends on a clean shutdown
            # (uvloop's, for one, does not stop on SIGINT under asyncio.Runner).
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._err.seek(0)
        self.stderr = self._err.read()
        self._err.close()
        self.proc.stdout.close()

    def __exit__(self, *exc):
        self._stop()


def take_turns(servers, run_once, runs):
    """Starts every server of `servers` ((key, command, env) triples) at once
    (an idle one costs nothing), warms each up with `run_once(server, True)`,
    then measures `runs` rounds of `run_once(server, False)` taking turns
    among them, so that a slow spell of the machine does not fall on one side
    only. Returns {key: [value of each run]}."""
    import contextlib

    out = {}
    with contextlib.ExitStack() as stack:
        started = [(key, stack.enter_context(ServerProcess(cmd, env=env)))
                   for key, cmd, env in servers]
        for key, server in started:
            run_once(server, True)
            out[key] = []
        for _ in range(runs):
            for key, server in started:
                out[key].append(run_once(server, False))
    return out


def load_rows(benchmark, case, unit, out):
    """Result rows of a server-under-load benchmark. `out` maps (side,
    threads) to the rate of every run; velmora rows carry every side's runs."""
    base = {side: statistics.median(rates) for (side, _), rates in out.items()
            if side != "velmora"}
    rows = []
    for (side, threads), rates in out.items():
        if side == "velmora":
            r = row(benchmark, case, unit, threads, statistics.median(rates), base)
            r["runs"] = {"velmora": rates, **{s: v for (s, _), v in out.items() if s != side}}
            rows.append(r)
    return rows


def print_load(title, unit, out):
    """Prints a server-under-load benchmark's medians against asyncio."""
    print(f"\n{title}")
    base = statistics.median(out[("asyncio", None)])
    for (side, threads), rates in out.items():
        label = side if threads is None else f"{side} threads={threads}"
        rate = statistics.median(rates)
        print(f"  {label:<19} {rate:10,.0f} {unit}   {rate / base:5.2f}x asyncio   "
              f"runs: {', '.join(f'{r:,.0f}' for r in rates)}")
