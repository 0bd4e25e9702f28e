"""Sleeping and timeouts: sleep, the runtime's clock, and the cancel scopes
with a deadline (move_on_after, fail_after, alias timeout)."""

from __future__ import annotations

import math
from typing import Any

from velmora import _velmora as _m
from velmora._scope import _FRESH, CancelScope
from velmora._task import _turn, current_task
# _micros and reset_timers are used through this module (net, run).
from velmora._timers import _micros, reset_timers, timers  # noqa: F401
from velmora._timers import current_time as _now

__all__ = ["current_time", "fail_after", "move_on_after", "sleep", "timeout"]

_INF = math.inf


def current_time() -> float:
    """Seconds on the runtime's monotonic clock (the clock of time.monotonic),
    on which every deadline of sleeps, timeouts and cancel scopes is
    measured."""
    return _now()


def _seconds(seconds: Any, what: str) -> float:
    """Validates a duration; returns it as a float (inf: no deadline)."""
    try:
        value = float(seconds)
    except (TypeError, ValueError):
        raise TypeError(f"{what}() needs a number of seconds, not {seconds!r}") from None
    if isinstance(seconds, (str, bytes, bytearray)):
        raise TypeError(f"{what}() needs a number of seconds, not {seconds!r}")
    if value != value or value < 0:  # NaN or negative
        raise ValueError(f"a non-negative number of seconds is required, not {seconds!r}")
    return value


async def sleep(seconds: float) -> None:
    """Suspends the calling task for `seconds` (a cancellation point)."""
    if seconds == 0 and (type(seconds) is int or type(seconds) is float):
        # A plain turn through the scheduler's queue.
        return await _turn()
    seconds = _seconds(seconds, "sleep")
    event = _m.Event()
    if seconds == _INF:
        try:
            await event.waiter(None)  # forever: only a cancellation ends it
        finally:
            event.set()
        return
    entry = timers.add(seconds, event.set)
    try:
        await event.waiter(None)
    except BaseException:
        timers.cancel(entry)
        # The cancelled wait is still registered on the Event, holding this
        # coroutine; setting it lets go of that registration now.
        event.set()
        raise


def move_on_after(seconds: float) -> CancelScope:
    """`with move_on_after(seconds) as scope:` cancels the block once
    `seconds` have passed and carries on after it (`scope.cancelled_caught`
    tells whether it was cut short)."""
    return CancelScope(deadline=_now() + _seconds(seconds, "move_on_after"))


class fail_after(CancelScope):
    """`with fail_after(seconds):` (or `async with`) cancels the block once
    `seconds` have passed and raises TimeoutError in its place. Also known
    as `timeout`."""

    __slots__ = ()
    _fails = True  # see CancelScope.__exit__

    def __init__(self, seconds: float) -> None:
        # CancelScope.__init__ spelled out: this is on the hot path of every
        # `async with timeout(...)`.
        if (type(seconds) is not float and type(seconds) is not int) or not seconds >= 0:
            seconds = _seconds(seconds, "fail_after")
        self._deadline = _now() + seconds
        self._shield = False
        self._cancel_called = False
        self._caught = False
        self._task = current_task()
        self._parent = None
        self._state = _FRESH
        self._entry = None
        self._on_cancel = None

    @property
    def expired(self) -> bool:
        """True once the deadline has cancelled the block."""
        return self._cancel_called and _now() >= self._deadline


timeout = fail_after
