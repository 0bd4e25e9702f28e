"""Shared pieces of the benchmarks: running a velmora Runtime on a thread,
timing with medians, and printing ratio tables."""

import os
import statistics
import sys
import threading
import time
from typing import NamedTuple

import velmora._velmora as m
from velmora._runtime import _fresh_signal_pair



def byte_compile_sources():
    """Writes the .pyc of every module under examples/ and bench/, as an
    installed application has them, even where PYTHONDONTWRITEBYTECODE is
    set. It matters on the free-threaded 3.13 build: a module compiled from
    source there keeps its bytes and number constants mortal, so two threads
    running the same code contend on their reference counts at every
    LOAD_CONST; loaded from a .pyc the constants are immortal. One .pyc
    serves both builds of a version. A server's main script is always
    compiled from source, as Python does for every main script."""
    import compileall
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for sub in ("examples", "bench"):
        compileall.compile_dir(os.path.join(root, sub), maxlevels=0, quiet=1)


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
        # Workers start once the loop's descriptors are published: a first
        # coroutine that has run means ScheduledIO can register.
        started = threading.Event()

        async def first():
            started.set()

        self.rt._spawn_coro(first())
        if not started.wait(30):
            raise RuntimeError("the runtime did not start")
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


# The load clients' environment: a sanitizer preloaded for the servers stays
# out of them.
CLIENT_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class BenchmarkFailure(RuntimeError):
    """A server misbehaved under load: errors, a hang or dropped connections."""


class ServerProcess:
    """A server started as `cmd`, which prints "listening on HOST:PORT" once
    it accepts connections. Stopped with `stop_signal` (SIGTERM by default),
    then killed if it lingers past `stop_timeout` (`killed` tells);
    `failure()` tells whether it died or wrote a traceback meanwhile."""

    def __init__(self, cmd, env=None, start_timeout=30, stop_signal=None, stop_timeout=10):
        import signal

        self.cmd = cmd
        self.env = env
        self.start_timeout = start_timeout
        self.stop_signal = signal.SIGTERM if stop_signal is None else stop_signal
        self.stop_timeout = stop_timeout
        self.killed = False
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

    def cpu_seconds(self):
        """(user plus system, user) time the server process has used so
        far, every thread included (/proc/PID/stat). The user part is the
        server's own work; the system part is mostly the TCP stack, the
        same system calls for every server."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            # The fields after the command name, which may hold spaces.
            fields = f.read().rsplit(")", 1)[1].split()
        utime, stime = int(fields[11]), int(fields[12])
        tick = os.sysconf("SC_CLK_TCK")
        return (utime + stime) / tick, utime / tick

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
            # By default SIGTERM's default action: no server depends on a clean
            # shutdown (uvloop's, for one, does not stop on SIGINT under
            # asyncio.Runner).
            self.proc.send_signal(self.stop_signal)
            try:
                self.proc.wait(self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.killed = True
                self.proc.kill()
                self.proc.wait()
        self._err.seek(0)
        self.stderr = self._err.read()
        self._err.close()
        self.proc.stdout.close()

    def __exit__(self, *exc):
        self._stop()


class Interpreter(NamedTuple):
    """A Python interpreter that servers run on."""
    path: str
    label: str  # its version, with a "t" for a free-threaded build (PEP 703's naming)
    free_threaded: bool
    has_uvloop: bool


def describe(path):
    """The Interpreter at `path` (with velmora installed)."""
    import json
    import subprocess

    probe = ("import json, platform, sysconfig, importlib.util\n"
             "ft = bool(sysconfig.get_config_var('Py_GIL_DISABLED'))\n"
             "print(json.dumps([platform.python_version() + ('t' if ft else ''), ft,\n"
             "                  importlib.util.find_spec('uvloop') is not None]))")
    out = subprocess.run([path, "-c", probe], capture_output=True, text=True, check=True)
    label, ft, uvloop = json.loads(out.stdout)
    return Interpreter(path, label, ft, uvloop)


def interpreters(ft_python=None):
    """This interpreter, then the free-threaded one at `ft_python` if given."""
    out = [describe(sys.executable)]
    if ft_python and os.path.realpath(ft_python) != os.path.realpath(sys.executable):
        out.append(describe(ft_python))
    return out


class Server(NamedTuple):
    """One server of a load benchmark: velmora (with `threads` workers) or a
    baseline loop ("asyncio", "uvloop") with its server `api` ("streams" or
    "protocol"), on the interpreter labelled `python`."""
    side: str
    api: str | None = None
    threads: int | None = None
    python: str = ""
    free_threaded: bool = False

    @property
    def label(self):
        return self.side if self.api is None else f"{self.side} {self.api}"


# The baseline every load benchmark's ratios refer to: the fastest peer, when
# it is installed, on the default build where its users run it.
REFERENCES = (Server("uvloop", "protocol"), Server("asyncio", "protocol"))


def load_servers(interps):
    """(Server, interpreter path) for every server of a load benchmark:
    velmora with 1 and 2 worker threads (only 1 on a build with the
    interpreter lock when a free-threaded one is there: a second worker
    cannot run Python in parallel there), and every baseline loop installed
    with both server apis, on each interpreter."""
    any_ft = any(i.free_threaded for i in interps)
    out = []
    for i in interps:
        threads = (1, 2) if i.free_threaded or not any_ft else (1,)
        out += [(Server("velmora", threads=t, python=i.label, free_threaded=i.free_threaded),
                 i.path) for t in threads]
    for i in interps:
        loops = ["asyncio"] + (["uvloop"] if i.has_uvloop else [])
        out += [(Server(loop, api, python=i.label, free_threaded=i.free_threaded), i.path)
                for loop in loops for api in ("streams", "protocol")]
    return out


def take_turns(servers, run_once, args, warm_up=1.0):
    """Starts every server of `servers` ((Server, command) pairs; velmora's
    opted in on a GIL build) at once (an idle one costs nothing), warms each
    up with `run_once(server, warm_up)`, then measures `args.runs` rounds of
    `run_once(server, args.duration)` (seconds of load) taking turns among
    them, so that a slow spell of the machine does not fall on one side
    only, each round starting one server further on. `run_once` returns
    (rate, requests served). Returns {key: [(rate, server CPU µs per
    request, its user-space part) of each run]}.

    The CPU time per request is the server's user plus system time over the
    run divided by the requests it served: on a machine whose load client
    shares the cores, the rate may be the client's limit while the server's
    own cost stays visible in its CPU time."""
    import contextlib

    out = {}
    with contextlib.ExitStack() as stack:
        started = [(key, stack.enter_context(ServerProcess(
                        cmd, env=velmora_env() if key.side == "velmora" else None)))
                   for key, cmd in servers]
        for key, server in started:
            run_once(server, warm_up)
            out[key] = []
        for round_no in range(args.runs):
            # Each round starts one server further on: a place in the order
            # that the machine favours (or not) falls on every side in turn.
            shift = round_no % len(started)
            for key, server in started[shift:] + started[:shift]:
                cpu_before, user_before = server.cpu_seconds()
                rate, served = run_once(server, args.duration)
                cpu_after, user_after = server.cpu_seconds()
                per = (lambda secs: secs * 1e6 / served) if served else (lambda secs: None)
                out[key].append((rate, per(cpu_after - cpu_before), per(user_after - user_before)))
    return out


def load_rows(benchmark, case, unit, out):
    """Result rows of a server-under-load benchmark, one per server. `out`
    maps a Server to the (rate, CPU µs per request, user CPU µs per
    request) of every run."""
    rows = []
    for server, runs in out.items():
        rates = [rate for rate, _, _ in runs]
        cpu = [c for _, c, _ in runs if c is not None]
        user = [u for _, _, u in runs if u is not None]
        rows.append({"kind": "load", "benchmark": benchmark, "case": case, "unit": unit,
                     "server": server.label, "threads": server.threads,
                     "python": server.python, "free_threaded": server.free_threaded,
                     "value": statistics.median(rates), "runs": rates,
                     "cpu_us": statistics.median(cpu) if cpu else None, "cpu_runs": cpu,
                     "user_us": statistics.median(user) if user else None, "user_runs": user})
    return rows


def reference(rows):
    """The row of `rows` (one load benchmark) that ratios refer to: the first
    of REFERENCES in the run, on a default build if there is one."""
    for ref in REFERENCES:
        found = sorted((r for r in rows if r["server"] == ref.label),
                       key=lambda r: r.get("free_threaded", False))
        if found:
            return found[0]
    return None


def print_load(title, unit, out):
    """Prints a server-under-load benchmark's medians against its reference."""
    print(f"\n{title}")
    rows = load_rows("", "", unit, out)
    ref = reference(rows)
    for r in rows:
        label = r["server"] if r["threads"] is None else f"{r['server']} threads={r['threads']}"
        label = f"{label} [{r['python']}]"
        ratio = f"{r['value'] / ref['value']:5.2f}x {ref['server']}" if ref else ""
        cpu = "" if r["cpu_us"] is None else f"{r['cpu_us']:6.1f} µs CPU/request"
        print(f"  {label:<32} {r['value']:10,.0f} {unit}   {ratio}   {cpu}   "
              f"runs: {', '.join(f'{v:,.0f}' for v in r['runs'])}")
