"""Shared fixtures: one registered Runtime per test process and a run loop
driven on a background thread for the tests that need one."""

import contextlib
import os
import sys
import sysconfig
import threading
import time

import pytest

import velmora._velmora as m
from velmora._runtime import _fresh_signal_pair, _RawFd as RawFd  # noqa: F401


# A new signal socket pair for one `_run` (which closes both descriptors
# itself); returns the write end's descriptor.
fresh_signal_pair = _fresh_signal_pair


class Loop:
    """Runs `rt._run()` on a thread until stopped."""

    def __init__(self, rt):
        self.rt = rt
        self.error = None
        self.thread = None

    def start(self, wait_started=True):
        fresh_signal_pair(self.rt)
        self.rt._stopping = False

        def target():
            try:
                self.rt._run()
            except BaseException as e:  # reported by stop()
                self.error = e

        self.thread = threading.Thread(target=target, daemon=True)
        self.thread.start()
        if wait_started:  # impossible without workers
            self._wait_until_running()
        return self

    def _wait_until_running(self, timeout=10):
        # `_run` publishes its epoll instance before it starts the workers, so
        # once a coroutine step has run, registrations can be made.
        started = threading.Event()

        async def probe():
            started.set()

        self.rt._spawn_coro(probe())
        if not started.wait(timeout):
            raise AssertionError(f"_run did not start: {self.error!r}")

    def stop(self, timeout=10):
        self.rt._stopping = True
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "_run did not stop"
        self.rt._stopping = False
        if self.error is not None:
            raise self.error


# The package's own runtime is the process's registered one: velmora.run()
# and the native tests share it. On a GIL build the tests opt in explicitly;
# on a free-threaded build they run as users do, without the opt-in.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
if sys._is_gil_enabled():
    os.environ.setdefault("VELMORA_ALLOW_GIL", "1")


def pytest_sessionfinish(session, exitstatus):
    # A free-threaded run proves nothing once something re-enabled the GIL
    # (an extension module that does not declare itself free-threading safe).
    if FREE_THREADED and sys._is_gil_enabled():
        print("\nthe GIL was enabled during a free-threaded test run", file=sys.stderr)
        session.exitstatus = 1


@contextlib.contextmanager
def running(threads=2, context=True):
    """A fresh, unregistered Runtime with its loop running."""
    runtime = m.Runtime(threads, 1, 1, context, [])
    loop = Loop(runtime).start()
    try:
        yield runtime
    finally:
        loop.stop()


@pytest.fixture(scope="session")
def rt():
    """The process's registered Runtime (one worker per CPU, context on)."""
    from velmora import _runtime

    return _runtime.get_runtime()


@pytest.fixture
def loop(rt):
    """A running loop for the duration of one test."""
    running = Loop(rt).start()
    yield running
    running.stop()


def run_until(predicate, timeout=10.0):
    """Polls `predicate` until it holds; fails the test on timeout."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.001)


def spawn_and_wait(rt, coro, timeout=10.0):
    """Spawns `coro` and waits until it finishes; returns its result or
    raises its exception."""
    done = threading.Event()
    outcome = {}

    async def wrapper():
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
