"""The runtime's clock and its heap of deadlines (sleeps, timeouts, cancel
scopes).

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
from typing import Any, Callable, Generator

from velmora import _velmora as _m
from velmora._runtime import current_runtime

# The runtime's clock: every deadline is measured on it (velmora.current_time).
current_time = time.monotonic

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
        """Calls `callback()` (on the service, from any worker) once
        `seconds` have passed, unless the entry is cancelled first."""
        return self.add_at(current_time() + seconds, callback)

    def add_at(self, deadline: float, callback: Callable[[], Any]) -> list[Any]:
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
            due = []
            with self._lock:
                if self._generation != generation:
                    return
                heap = self._heap
                now = current_time()
                while heap and (heap[0][2] is None or heap[0][0] <= now):
                    entry = heap_pop(heap)
                    callback = entry[2]
                    if callback is None:
                        self._cancelled -= 1
                        continue
                    entry[2] = None
                    due.append(callback)
                self._target = target = heap[0][0] if heap else _INF
            # Outside the lock: a callback cancels a scope, which may set a
            # new deadline (one moved later) or cancel other tasks. One that
            # adds an earlier deadline sets `wake`, so the wait below ends at
            # once.
            for callback in due:
                try:
                    callback()
                except BaseException as e:
                    sys.unraisablehook(sys.UnraisableHookArgs(
                        (type(e), e, e.__traceback__, "Exception in a velmora timer callback",
                         callback)))
            del due
            if target == _INF:
                yield wake.waiter(None)
            else:
                yield wake.waiter(_micros(target - current_time()))


timers = _Timers()


def reset_timers() -> None:
    timers.reset()


def pending_timers() -> int:
    """The package's deadlines still to come (sleeps, timeouts, scopes)."""
    return timers.pending()
