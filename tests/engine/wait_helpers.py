"""Helpers shared by the Event, Waiter and timer tests."""

import threading
import types

import velmora._velmora as m
from velmora_testsupport import running  # noqa: F401  (re-exported for the wait tests)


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
