"""Sleeping and timeouts.

Deadlines live in a heap here rather than in the engine's timer queue: an
engine timer entry keeps its waiting coroutine (and everything that
coroutine holds) until the deadline, while an entry here is emptied the
moment its timeout block ends or its sleep is cancelled. One service
coroutine per runtime waits for the earliest deadline."""

from __future__ import annotations

import contextvars
import heapq
import math
import sys
import threading
import time
import types
from types import TracebackType
from typing import Any, Callable, Generator

from velmora import _velmora as _m
from velmora._runtime import current_runtime
from velmora._task import CancelledError, Task, _current_task, _turn

_monotonic = time.monotonic
_INF = math.inf
# The longest single engine wait: a farther deadline is simply waited for
# again.
_MAX_WAIT_S = 86_400
_MAX_WAIT_US = _MAX_WAIT_S * 1_000_000


def _micros(seconds: float) -> int:
    """A wait of `seconds` for the engine, in whole microseconds: rounded up
    (never early), at least 1 (0 would not wait at all) and at most a day."""
    if not seconds < _MAX_WAIT_S:  # also inf (and NaN, which never gets here)
        return _MAX_WAIT_US
    return max(1, math.ceil(seconds * 1e6))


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


class _Timers:
    """The heap of deadlines and its service coroutine.

    An entry is a list [deadline, sequence, callback]; a callback of None
    marks a cancelled (or fired) entry, left in the heap until it surfaces or
    until cancelled entries make up most of the heap."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._heap: list[list[Any]] = []
        self._seq = 0
        self._cancelled = 0
        # The deadline the service waits for: inf when it waits without one,
        # None when there is no service yet.
        self._target: float | None = None
        self._wake = _m.Event()
        self._generation = 0

    def add(self, seconds: float, callback: Callable[[], Any]) -> list[Any]:
        deadline = _monotonic() + seconds
        with self._lock:
            self._seq += 1
            entry = [deadline, self._seq, callback]
            heapq.heappush(self._heap, entry)
            target = self._target
            if target is not None and deadline >= target:
                return entry
            start = target is None
            self._target = deadline
            generation = self._generation
        if start:
            # In an empty context: the service must not keep the context (and
            # the task in it) of whichever task happened to start it.
            contextvars.Context().run(current_runtime()._spawn_coro, self._serve(generation))
        else:
            self._wake.set()
        return entry

    def cancel(self, entry: list[Any]) -> bool:
        """True if the entry was still pending (its callback will not run)."""
        with self._lock:
            if entry[2] is None:
                return False
            entry[2] = None
            self._cancelled += 1
            heap = self._heap
            if self._cancelled > 256 and self._cancelled * 2 > len(heap):
                heap[:] = [e for e in heap if e[2] is not None]
                heapq.heapify(heap)
                self._cancelled = 0
            return True

    def pending(self) -> int:
        """Deadlines that have not fired and were not cancelled."""
        with self._lock:
            return len(self._heap) - self._cancelled

    def reset(self) -> None:
        """At the end of a run: drops every deadline, ends the service."""
        with self._lock:
            self._heap = []
            self._cancelled = 0
            self._target = None
            self._generation += 1
        self._wake.set()

    @types.coroutine
    def _serve(self, generation: int) -> Generator[Any, Any, None]:
        # A generator, not an `async def`: one queued at a run's end and
        # dropped unstarted leaves no "never awaited" warning.
        wake = self._wake
        heap_pop = heapq.heappop
        while True:
            wake.clear()
            with self._lock:
                if self._generation != generation:
                    return
                heap = self._heap
                now = _monotonic()
                # Callbacks run under the lock: they only abort a checkpoint
                # or set an Event, and a timeout block that ends meanwhile
                # must see its deadline either pending or acted on.
                while heap and (heap[0][2] is None or heap[0][0] <= now):
                    entry = heap_pop(heap)
                    callback = entry[2]
                    if callback is None:
                        self._cancelled -= 1
                        continue
                    entry[2] = None
                    try:
                        callback()
                    except BaseException as e:
                        sys.unraisablehook(sys.UnraisableHookArgs(
                            (type(e), e, e.__traceback__, "Exception in a velmora timer callback",
                             callback)))
                self._target = target = heap[0][0] if heap else _INF
            if target == _INF:
                yield wake.waiter(None)
            else:
                yield wake.waiter(_micros(target - _monotonic()))


_timers = _Timers()


def reset_timers() -> None:
    _timers.reset()


def pending_timers() -> int:
    """The package's deadlines still to come (sleeps and timeouts)."""
    return _timers.pending()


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
    entry = _timers.add(seconds, event.set)
    try:
        await event.waiter(None)
    except BaseException:
        _timers.cancel(entry)
        # The cancelled wait is still registered on the Event, holding this
        # coroutine; setting it lets go of that registration now.
        event.set()
        raise


class timeout:
    """`async with timeout(seconds):` cancels the block once `seconds` have
    passed and raises TimeoutError in its place."""

    __slots__ = ("_seconds", "_fired", "_task", "_entry")

    def __init__(self, seconds: float) -> None:
        self._seconds = _seconds(seconds, "timeout")
        self._fired = False
        self._task: Task[Any] | None = None
        self._entry: list[Any] | None = None

    @property
    def expired(self) -> bool:
        return self._fired

    async def __aenter__(self) -> timeout:
        task = _current_task.get()
        if task is None:
            raise RuntimeError("velmora.timeout() must be used inside a velmora task")
        if self._task is not None:
            raise RuntimeError("this timeout() has already been entered")
        self._task = task
        if self._seconds != _INF:
            self._entry = _timers.add(self._seconds, self._fire)
        return self

    def _fire(self) -> None:
        # On the timer service, under its lock.
        self._fired = True
        assert self._task is not None
        self._task._interrupt()

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> bool:
        entry = self._entry
        if entry is not None:
            self._entry = None
            # Under the timers' lock: either the deadline is still pending
            # and never fires now, or it has fired and the abort is done.
            if _timers.cancel(entry):
                return False
        if not self._fired:
            return False
        assert self._task is not None
        # The cancellation was ours: take a fresh checkpoint so the task's
        # later awaits are not cancelled too, keeping a cancel() asked for
        # meanwhile.
        await self._task._absorb_interrupt()
        self._task._reinstate_cancel()
        if exc_type is not None and issubclass(exc_type, CancelledError):
            raise TimeoutError() from exc
        return False
