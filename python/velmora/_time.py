"""Sleeping and timeouts."""

from __future__ import annotations

import math
import threading
from types import TracebackType

from velmora import _velmora as _m
from velmora._task import CancelledError, Task, current_task


def _micros(seconds: float) -> int:
    if seconds != seconds or seconds < 0:  # NaN or negative
        raise ValueError(f"a non-negative number of seconds is required, not {seconds!r}")
    if math.isinf(seconds):
        return 2**63
    return max(0, math.ceil(seconds * 1_000_000))


async def sleep(seconds: float) -> None:
    """Suspends the calling task for `seconds` (a cancellation point)."""
    micros = _micros(seconds)
    if micros >= 2**63:
        await _m.Event().waiter(None)  # forever: only a cancellation ends it
        return
    await _m.Event().waiter(micros)


class timeout:
    """`async with timeout(seconds):` cancels the block once `seconds` have
    passed and raises TimeoutError in its place."""

    def __init__(self, seconds: float) -> None:
        self._micros = _micros(seconds)
        self._lock = threading.Lock()
        self._open = False
        self._fired = False
        self._task: Task | None = None
        self._watchdog: Task | None = None

    @property
    def expired(self) -> bool:
        return self._fired

    async def __aenter__(self) -> timeout:
        task = current_task()
        if task is None:
            raise RuntimeError("velmora.timeout() must be used inside a velmora task")
        self._task = task
        self._open = True
        self._watchdog = Task(self._watch()).start()
        return self

    async def _watch(self) -> None:
        await _m.Event().waiter(self._micros)
        with self._lock:
            if not self._open:
                return
            self._fired = True
        assert self._task is not None
        self._task._cancel_internally()

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> bool:
        with self._lock:
            self._open = False
            fired = self._fired
        if self._watchdog is not None:
            self._watchdog.cancel()
        if not fired:
            return False
        assert self._task is not None
        # The cancellation was ours: take a fresh checkpoint so the task's
        # later awaits are not cancelled too.
        await self._task._renew_checkpoint()
        if exc_type is not None and issubclass(exc_type, CancelledError):
            raise TimeoutError() from exc
        return False
