"""Synchronisation primitives that work across the runtime's worker threads.

Each parks waiting tasks on native Events, queued under a short
`threading.Lock` (Semaphore and Lock count their permits natively); a
waiter that is cancelled after it was handed ownership passes it on, so a
cancellation never loses a wake-up."""

from __future__ import annotations

import threading
from collections import deque
from typing import Callable, Generic, TypeVar

from velmora import _velmora as _m
from velmora._task import CancelledError
from velmora._taskcore import Permits as _Permits

T = TypeVar("T")


class Event:
    """A flag tasks can wait for; set and clear from any thread."""

    def __init__(self) -> None:
        self._event = _m.Event()

    def set(self) -> None:
        self._event.set()

    def clear(self) -> None:
        self._event.clear()

    def is_set(self) -> bool:
        return self._event.is_set()

    async def wait(self) -> None:
        if not self._event.is_set():
            await self._event.waiter(None)


async def _wait_for_turn(mutex: threading.Lock, waiters: deque[_m.Event], ticket: _m.Event,
                         pass_on: Callable[[], None],
                         left: Callable[[], None] | None = None) -> None:
    """Waits on `ticket`, queued in `waiters`. A task that leaves (cancelled)
    after it was handed its turn passes the turn on with `pass_on()`, called
    under `mutex`: a cancellation never loses a wake-up. `left()`, if given,
    is called under `mutex` when the ticket leaves the queue unused."""
    try:
        await ticket.waiter(None)
    except BaseException:
        with mutex:
            try:
                waiters.remove(ticket)
            except ValueError:
                pass_on()  # handed the turn already
            else:
                if left is not None:
                    left()
        ticket.set()  # drops the cancelled wait's registration (and this coroutine)
        raise


class Semaphore(_Permits):
    """A counter of available permits; `acquire` waits while it is 0.

    The counts live in the native base (`_Permits`): an entry or acquire
    that finds a permit free and nobody queued, and a release with nobody
    queued, are one native call. A task that finds no permit queues a
    ticket under `_mutex` and is handed a permit in turn; the base calls
    back into `_enter_queued`, `_release_queued` and `_after_release` for
    that."""

    _BOUND: int | None = None  # the most permits free at once

    def __init__(self, value: int = 1) -> None:
        if value < 0:
            raise ValueError("Semaphore value must be >= 0")
        super().__init__(value, self._BOUND)
        self._mutex = threading.Lock()
        self._waiters: deque[_m.Event] = deque()

    # Native: locked(), release(), __aenter__ (a done awaitable when a permit
    # is free) and __aexit__ (release(); a done awaitable).

    async def acquire(self) -> bool:
        if not self._try_acquire():
            await self._acquire_queued()
        return True

    async def _acquire_queued(self) -> None:
        with self._mutex:
            # Queued tasks go first; when none is, take a free permit.
            if self._join(not self._waiters):
                return
            ticket = _m.Event()
            self._waiters.append(ticket)
        await _wait_for_turn(self._mutex, self._waiters, ticket, self._hand_over_locked,
                             self._left)
        # Handed over by release(): the permit stayed taken for us.

    # `async with` of a Semaphore gives True, as acquire() does.
    _enter_queued = acquire

    def _release_queued(self) -> None:
        with self._mutex:
            self._hand_over_locked()

    def _after_release(self) -> None:
        # A task may have been queueing while the permit was freed without a
        # hand-over: take the permit back for the first ticket, if it is
        # still free, so that no task waits behind a free permit.
        with self._mutex:
            if self._waiters and self._take():
                self._left()
                self._waiters.popleft().set()

    def _hand_over_locked(self) -> None:
        # Under the mutex, with a permit to give.
        if self._waiters:
            self._left()
            self._waiters.popleft().set()
        else:
            self._give()


class Lock(Semaphore):
    """A mutual-exclusion lock for tasks (FIFO hand-over): a Semaphore with
    one permit that may not be released while free."""

    _BOUND = 1

    def __init__(self) -> None:
        super().__init__(1)

    # `async with` of a Lock gives None.
    _enter_queued = Semaphore._acquire_queued


class QueueEmpty(Exception):
    pass


class QueueFull(Exception):
    pass


class Queue(Generic[T]):
    """A FIFO queue for many producers and consumers on any worker threads.
    `maxsize` <= 0 means unbounded."""

    def __init__(self, maxsize: int = 0) -> None:
        if not isinstance(maxsize, int) or isinstance(maxsize, bool):
            raise TypeError(f"Queue maxsize must be an integer, not {type(maxsize).__name__}")
        self._maxsize = maxsize
        self._mutex = threading.Lock()
        self._items: deque[T] = deque()
        self._getters: deque[_m.Event] = deque()
        self._putters: deque[_m.Event] = deque()

    @property
    def maxsize(self) -> int:
        return self._maxsize

    def qsize(self) -> int:
        return len(self._items)

    def empty(self) -> bool:
        return not self._items

    def full(self) -> bool:
        return 0 < self._maxsize <= len(self._items)

    def put_nowait(self, item: T) -> None:
        with self._mutex:
            if 0 < self._maxsize <= len(self._items):
                raise QueueFull
            self._items.append(item)
            self._wake(self._getters)

    def get_nowait(self) -> T:
        with self._mutex:
            if not self._items:
                raise QueueEmpty
            item = self._items.popleft()
            self._wake(self._putters)
            return item

    async def put(self, item: T) -> None:
        while True:
            with self._mutex:
                if not (0 < self._maxsize <= len(self._items)):
                    self._items.append(item)
                    self._wake(self._getters)
                    return
                ticket = _m.Event()
                self._putters.append(ticket)
            await self._park(ticket, self._putters)

    async def get(self) -> T:
        while True:
            with self._mutex:
                if self._items:
                    item = self._items.popleft()
                    self._wake(self._putters)
                    return item
                ticket = _m.Event()
                self._getters.append(ticket)
            await self._park(ticket, self._getters)

    @staticmethod
    def _wake(waiters: deque[_m.Event]) -> None:
        # Called under the mutex; a woken task re-checks the queue.
        if waiters:
            waiters.popleft().set()

    async def _park(self, ticket: _m.Event, waiters: deque[_m.Event]) -> None:
        await _wait_for_turn(self._mutex, waiters, ticket, lambda: self._wake(waiters))


__all__ = ["Event", "Lock", "Semaphore", "Queue", "QueueEmpty", "QueueFull", "CancelledError"]
