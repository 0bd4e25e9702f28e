"""Running a Runtime's loop for tests and test tools: the pytest suites, the
subprocess scripts of tests/engine/test_faults.py, tools/leakcheck.py and
tools/soak.py all drive `rt._run()` on a background thread the same way.
Also the servers that the network tests share.

Importable without pytest; the tools put this folder on sys.path."""

from __future__ import annotations

import contextlib
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from typing import Any, Callable, Iterator

import velmora
import velmora._velmora as m
from velmora import net
from velmora._runtime import _fresh_signal_pair, _RawFd as RawFd

__all__ = ["Loop", "RawFd", "child_pids", "echo", "fresh_signal_pair", "http_hello",
           "in_background", "open_fds", "reaped", "run_script", "run_threads", "run_until",
           "running", "script_env", "serve", "spawn_and_wait", "stop"]

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")


def script_env(test_file: str, **extra: str) -> dict[str, str]:
    """The environment for a test's subprocess script: this module and the
    test's own helpers importable."""
    path = [HERE, os.path.dirname(os.path.abspath(test_file))]
    if os.environ.get("PYTHONPATH"):
        path.append(os.environ["PYTHONPATH"])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path), **extra}


def fresh_signal_pair(rt: m.Runtime) -> tuple[int, int]:
    """A new signal socket pair for one `_run` (which closes both descriptors
    itself); returns the (read, write) descriptors."""
    _fresh_signal_pair(rt)
    return rt._ssock_r.fd, rt._ssock_w.fd


class LoopDidNotStop(AssertionError):
    """`_run` was asked to stop and is still running."""


class Loop:
    """Runs `rt._run()` on a thread until stopped."""

    def __init__(self, rt: m.Runtime) -> None:
        self.rt = rt
        self.error: BaseException | None = None
        self.result: Any = None
        self.thread: threading.Thread | None = None

    def start(self, wait_started: bool = True, timeout: float = 30) -> Loop:
        fresh_signal_pair(self.rt)
        self.rt._stopping = False

        def target() -> None:
            try:
                self.result = self.rt._run()
            except BaseException as e:  # reported by stop()
                self.error = e

        self.thread = threading.Thread(target=target, daemon=True)
        self.thread.start()
        if wait_started:  # impossible without workers
            self._wait_until_running(timeout)
        return self

    def _wait_until_running(self, timeout: float) -> None:
        # `_run` publishes its epoll instance before it starts the workers, so
        # once a coroutine step has run, registrations can be made.
        started = threading.Event()

        async def probe() -> None:
            started.set()

        self.rt._spawn_coro(probe())
        if not started.wait(timeout):
            raise AssertionError(f"_run did not start: {self.error!r}")

    def stop(self, timeout: float = 30) -> Any:
        """Stops the loop; returns what `_run` returned, raises what it raised."""
        assert self.thread is not None, "the loop was not started"
        self.rt._stopping = True
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise LoopDidNotStop("_run did not stop")
        self.rt._stopping = False
        if self.error is not None:
            raise self.error
        return self.result


@contextlib.contextmanager
def running(threads: int = 2, context: bool = True) -> Iterator[m.Runtime]:
    """A fresh, unregistered Runtime with its loop running."""
    runtime = m.Runtime(threads, 1, 1, context, [])
    loop = Loop(runtime).start()
    try:
        yield runtime
    finally:
        loop.stop()


def run_until(predicate: Callable[[], Any], timeout: float = 10.0) -> None:
    """Polls `predicate` until it holds; fails on timeout."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.001)


def run_threads(targets: list[Callable[[], Any]], timeout: float = 60) -> None:
    """Runs each callable on a thread of its own, all at once, and waits for
    them; fails when one is still running after `timeout`."""
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "threads still running"


@contextlib.contextmanager
def in_background(step: Callable[[], Any], pause: float) -> Iterator[None]:
    """Calls `step()` every `pause` seconds on a thread of its own while the
    block runs (a feeder of events for a stress test)."""
    stop = threading.Event()

    def loop() -> None:
        while not stop.is_set():
            step()
            stop.wait(pause)

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join(10)


def spawn_and_wait(rt: m.Runtime, coro: Any, timeout: float = 10.0) -> Any:
    """Spawns `coro` and waits until it finishes; returns its result or
    raises its exception."""
    done = threading.Event()
    outcome: dict[str, Any] = {}

    async def wrapper() -> None:
        try:
            outcome["value"] = await coro
        except BaseException as e:
            outcome["error"] = e
        finally:
            done.set()

    rt._spawn_coro(wrapper())
    assert done.wait(timeout), "coroutine did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def run_script(code: str, timeout: float = 60,
               env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs a package script in a fresh interpreter (its own registry and
    signal handlers) as users run it: without the GIL opt-in unless `env`
    gives it, and with faulthandler on, so that a hang shows its threads."""
    full_env = {k: v for k, v in os.environ.items() if k != "VELMORA_ALLOW_GIL"}
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=full_env)


# What a test can see of the process's operating-system resources.

def open_fds():
    """The open descriptors with what each refers to. Compare as sets
    (`after <= before`): a descriptor that an earlier run's engine releases
    late (its epoll instance) only disappears, while a leaked one appears."""
    out = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            out.add((name, os.readlink(f"/proc/self/fd/{name}")))
        except OSError:
            pass  # the listing's own descriptor, already gone
    return out


def child_pids():
    """Every child of this process, running or not yet reaped."""
    pids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/children") as f:
                pids.update(int(p) for p in f.read().split())
        except FileNotFoundError:
            pass  # the thread has exited
    return pids


def reaped(pid):
    """True once `pid` is no child of ours any more, not even a zombie."""
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return True
    return False


# Servers the network tests share.

async def echo(conn: net.Stream, clean_ends: list[int] | None = None) -> None:
    """Echoes until the peer's end of stream (over TLS: its close_notify);
    notes that clean end in `clean_ends`."""
    async with conn:
        while data := await conn.recv(65536):
            await conn.send_all(data)
        if clean_ends is not None:
            clean_ends.append(1)


async def serve(listener: net.Listener, handler: Callable[..., Any] = echo, **kw: Any) -> None:
    """Serves every accepted stream with `handler(stream, **kw)` until
    cancelled; a client that goes away ends its own connection only."""
    async with velmora.TaskGroup() as tg:
        while True:
            conn = await listener.accept()
            tg.spawn(_quietly(handler(conn, **kw)))


async def _quietly(coro: Any) -> None:
    try:
        await coro
    except OSError:
        pass  # a client that left mid-exchange (over TLS: without a close_notify)


async def stop(task: velmora.Task, *closeables: Any) -> None:
    """Cancels `task` (a `serve`), waits for it, then closes `closeables`."""
    task.cancel()
    try:
        await task
    except (velmora.CancelledError, BaseExceptionGroup):
        pass
    for c in closeables:
        c.close()


@contextlib.contextmanager
def http_hello(*args: str) -> Iterator[tuple[str, int]]:
    """examples/http_hello.py serving on a free port in a process of its own,
    with `args` (say "--tls", CERT, KEY); yields its (host, port)."""
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "http_hello.py"),
                             "--port", "0", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "VELMORA_ALLOW_GIL": "1"})
    try:
        line = proc.stdout.readline()
        match = re.match(r"listening on ([\d.]+):(\d+)", line)
        assert match, line + proc.stderr.read()
        yield match.group(1), int(match.group(2))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


async def sends_that_left_their_buffer_held(send_all: Callable[[Any], Any],
                                            drain: Callable[[], Any], size: int,
                                            rounds: int) -> int:
    """Sends a fresh bytearray of `size` bytes `rounds` times through
    `send_all`, each while `drain()` reads them on the other end, and counts
    the sends after which the array could not be resized at once: a view of
    it was still held when send_all returned."""
    import velmora

    held = 0
    for _ in range(rounds):
        payload = bytearray(size)
        reader = velmora.spawn(drain())
        await send_all(payload)
        try:
            payload.extend(b"!")
        except BufferError:
            held += 1
        await reader
    return held
