"""Waiting for a descriptor's readiness on behalf of several tasks: the
shared pieces of velmora.net's streams and its TLS layer."""

from __future__ import annotations

import time
from typing import Any

from velmora import _sockio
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


class _Gate(_sockio.Gate):
    """Lets several tasks wait for one direction of a descriptor.

    The engine keeps one waiter per direction, and a second arm replaces the
    first. So one task at a time arms; the others wait for the end of its
    turn and then try their operation again (the kernel hands each of them
    its own connection or bytes). The state is native (velmora._sockio), so
    that a stream's native receive holds the same gate."""

    __slots__ = ()

    async def wait(self, arm: Any, deadline: float | None) -> bool:
        """Waits for readiness; False once the deadline has passed."""
        turn = self._enter()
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
            self._leave()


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
