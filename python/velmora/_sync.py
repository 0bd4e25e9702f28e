"""Synchronisation primitives that work across the runtime's worker threads.

Each keeps its state under a short `threading.Lock` and parks waiting tasks
on native Events; a waiter that is cancelled after it was handed ownership
passes it on, so a cancellation never loses a wake-up."""

from __future__ import annotations

import threading
from collections import deque
from types import TracebackType
from typing import Awaitable, Callable, Generic, TypeVar

from velmora import _velmora as _m
from velmora._task import CancelledError
from velmora._taskcore import READY as _READY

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
                         pass_on: Callable[[], None]) -> None:
    """Waits on `ticket`, queued in `waiters`. A task that leaves (cancelled)
    after it was handed its turn passes the turn on with `pass_on()`, called
    under `mutex`: a cancellation never loses a wake-up."""
    try:
        await ticket.waiter(None)
    except BaseException:
        with mutex:
            try:
                waiters.remove(ticket)
            except ValueError:
                pass_on()  # handed the turn already
        ticket.set()  # drops the cancelled wait's registration (and this coroutine)
        raise


class Semaphore:
    """A counter of available permits; `acquire` waits while it is 0."""

    def __init__(self, value: int = 1) -> None:
        if value < 0:
            raise ValueError("Semaphore value must be >= 0")
        self._mutex = threading.Lock()
        self._value = value
        self._waiters: deque[_m.Event] = deque()

    def locked(self) -> bool:
        return self._value == 0

    async def acquire(self) -> bool:
        with self._mutex:
            if self._value > 0 and not self._waiters:
                self._value -= 1
                return True
            ticket = _m.Event()
            self._waiters.append(ticket)
        await _wait_for_turn(self._mutex, self._waiters, ticket, self._release_locked)
        return True  # the permit was handed over by release()

    def release(self) -> None:
        with self._mutex:
            self._release_locked()

    def _release_locked(self) -> None:
        if self._waiters:
            self._waiters.popleft().set()
        else:
            self._value += 1

    def __aenter__(self) -> Awaitable[bool]:
        return self.acquire()

    # Plain methods returning an awaitable: the exit (and a Lock's
    # uncontended entry) has nothing to wait for, and a done awaitable costs
    # no coroutine.
    def __aexit__(self, exc_type: type[BaseException] | None,
                  exc: BaseException | None, tb: TracebackType | None) -> Awaitable[None]:
        self.release()
        return _READY


class Lock(Semaphore):
    """A mutual-exclusion lock for tasks (FIFO hand-over).

    Ownership is a `threading.Lock` taken without blocking, so an
    uncontended acquire or release is one call. A task that finds it held
    queues a ticket under the mutex and is handed ownership in turn."""

    def __init__(self) -> None:
        super().__init__(1)
        self._owner = threading.Lock()

    def locked(self) -> bool:
        return self._owner.locked()

    async def acquire(self) -> bool:
        if not self._waiters and self._owner.acquire(False):
            return True
        await self._acquire_queued()
        return True

    def __aenter__(self) -> Awaitable[None]:
        if not self._waiters and self._owner.acquire(False):
            return _READY
        return self._acquire_queued()

    def __aexit__(self, exc_type: type[BaseException] | None,
                  exc: BaseException | None, tb: TracebackType | None) -> Awaitable[None]:
        if self._waiters:
            self.release()
            return _READY
        try:
            self._owner.release()
        except RuntimeError:
            raise RuntimeError("Lock is not acquired") from None
        if self._mutex.locked() or self._waiters:  # in this order: see release()
            self._after_release()
        return _READY

    async def _acquire_queued(self) -> None:
        with self._mutex:
            # Queued tasks go first; when none is left and it is free, take it.
            if not self._waiters and self._owner.acquire(False):
                return
            ticket = _m.Event()
            self._waiters.append(ticket)
        await _wait_for_turn(self._mutex, self._waiters, ticket, self._hand_over_locked)
        # Handed over by release(): the owner lock stayed taken for us.

    def release(self) -> None:
        if not self._owner.locked():
            raise RuntimeError("Lock is not acquired")
        if self._waiters:
            with self._mutex:
                self._hand_over_locked()
            return
        self._owner.release()
        # Released without a hand-over: may a task have queued behind the
        # lock while it was still held? A queuer looks at the lock and
        # appends its ticket inside one hold of the mutex, so the mutex must
        # be looked at first: free now means any queuer that saw the lock
        # held has appended already, and the queue shows it. Looking at the
        # queue first misses a queuer that appends and leaves the mutex
        # between the two looks, and strands it with the lock free.
        if self._mutex.locked() or self._waiters:
            self._after_release()

    def _after_release(self) -> None:
        # A task that found the lock held may have been queueing (under the
        # mutex) while it was released without a hand-over: make sure it is
        # not left waiting for a free lock.
        with self._mutex:
            if self._waiters and self._owner.acquire(False):
                self._waiters.popleft().set()

    def _hand_over_locked(self) -> None:
        # Under the mutex, with the owner lock taken.
        if self._waiters:
            self._waiters.popleft().set()
        else:
            self._owner.release()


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
