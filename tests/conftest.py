"""Shared fixtures: one registered Runtime per test process and a run loop
driven on a background thread for the tests that need one."""

import contextlib
import os
import socket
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

    def start(self):
        fresh_signal_pair(self.rt)
        self.rt._stopping = False

        def target():
            try:
                self.rt._run()
            except BaseException as e:  # reported by stop()
                self.error = e

        self.thread = threading.Thread(target=target, daemon=True)
        self.thread.start()
        self._wait_until_running()
        return self

    def _wait_until_running(self, timeout=30):
        """For the registered runtime: returns once ScheduledIO can register
        with it (the loop has published its descriptors), so a test does not
        race the loop's start-up."""
        try:
            if m.get_runtime() is not self.rt:
                return
        except m.RuntimeNotInitializedError:
            return
        deadline = time.monotonic() + timeout
        a, b = socket.socketpair()
        with a, b:
            while True:
                try:
                    m.ScheduledIO(a.fileno()).close()
                    return
                except BaseException as e:
                    if "not running" not in str(e) or time.monotonic() > deadline:
                        raise AssertionError(f"_run did not start: {self.error!r}") from e
                    time.sleep(0.001)

    def stop(self, timeout=10):
        self.rt._stopping = True
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "_run did not stop"
        self.rt._stopping = False
        if self.error is not None:
            raise self.error


# The package's own runtime is the process's registered one: velmora.run()
# and the native tests share it. On a GIL build the tests opt in explicitly.
os.environ.setdefault("VELMORA_ALLOW_GIL", "1")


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
