"""Waiting for a descriptor's readiness on behalf of several tasks: the
shared pieces of velmora.net's streams and its TLS layer."""

from __future__ import annotations

import threading
import time
from typing import Any

from velmora import _velmora as _m
from velmora import _time


def _deadline(timeout: float | None) -> float | None:
    return None if timeout is None else time.monotonic() + timeout


def _remaining_us(deadline: float | None) -> int | None:
    if deadline is None:
        return None
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError()
    return _time._micros(left)


class _Gate:
    """Lets several tasks wait for one direction of a descriptor.

    The engine keeps one waiter per direction, and a second arm replaces the
    first. So one task at a time arms; the others wait for the end of its
    turn and then try their operation again (the kernel hands each of them
    its own connection or bytes)."""

    __slots__ = ("_lock", "_armed", "_turn")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._armed = False
        self._turn: _m.Event | None = None

    async def wait(self, arm: Any, deadline: float | None) -> bool:
        """Waits for readiness; False once the deadline has passed."""
        lock = self._lock
        lock.acquire()
        if self._armed:
            turn = self._turn
            if turn is None:
                self._turn = turn = _m.Event()
        else:
            self._armed = True
            turn = None
        lock.release()
        if turn is not None:
            if deadline is None:
                await turn.waiter(None)
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            await turn.waiter(_time._micros(left))
            return True
        try:
            return await _until_ready(arm, deadline)
        finally:
            lock.acquire()
            self._armed = False
            turn = self._turn
            self._turn = None
            lock.release()
            if turn is not None:
                turn.set()


async def _until_ready(arm: Any, deadline: float | None) -> bool:
    """Waits until readiness is recorded (True), or returns False once the
    deadline has passed. Arming records the readiness tick that a later
    clear_r()/clear_w() compares against."""
    while True:
        if deadline is not None and deadline - time.monotonic() <= 0:
            return arm(0) is None
        waiter = arm(_remaining_us(deadline))
        if waiter is None:
            return True
        await waiter
