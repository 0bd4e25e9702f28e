"""Helpers shared by the Event, Waiter and timer tests."""

import contextlib
import threading
import types

import velmora._velmora as m
from conftest import Loop


@contextlib.contextmanager
def running(threads=2, context=True):
    """A fresh, unregistered Runtime with its loop running."""
    rt = m.Runtime(threads, 1, 1, context, [])
    loop = Loop(rt).start()
    try:
        yield rt
    finally:
        loop.stop()


@types.coroutine
def suspend(waiter):
    """Yields `waiter` itself to the runtime and returns whatever resumes the
    coroutine: the value sent, or the exception thrown is raised here. Unlike
    `await waiter` this sees every resumption directly."""
    return (yield waiter)


class Flag:
    """A threading.Event with a default timeout that fails the test."""

    def __init__(self):
        self._e = threading.Event()

    def set(self):
        self._e.set()

    def is_set(self):
        return self._e.is_set()

    def wait(self, timeout=10):
        assert self._e.wait(timeout), "not reached in time"
