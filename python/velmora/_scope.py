"""Cancel scopes: structured cancellation.

    with velmora.move_on_after(5) as scope:
        await fetch()
    if scope.cancelled_caught:
        ...

A scope belongs to the task that enters it and sits in that task's chain of
scopes (innermost first, each linked to the one around it; the task itself
is the outermost, cancelled by Task.cancel). The task's awaits are cancelled
while some scope of the chain is cancelled and no shielded scope lies
between it and the await; the outermost scope whose cancellation reaches
the await swallows the resulting CancelledError when it exits. Timeouts and
TaskGroups are scopes, so they all follow these rules; docs/cancellation.md
has them and the table of interactions.

A scope's fields change under the stripe lock of the task it belongs to
(the lock of velmora._task), so a cancel() from any thread and the owner
entering or leaving the scope see each other; the task's checkpoint is then
aborted (or refreshed) outside the lock."""

from __future__ import annotations

import math
import threading
from types import TracebackType
from typing import Any, Callable

from velmora._task import (_STRIPES, ARM_DEADLINES, SPENT_ENTRY, CancelledError, Task,
                           _carry_out, _stripes, current_task)
from velmora._timers import current_time, timers

_INF = math.inf

_FRESH, _ACTIVE, _DONE = 0, 1, 2

# Guards a scope made outside any task until a task enters it (see
# CancelScope._acquire).
_unbound_lock = threading.Lock()


def _deadline(value: Any) -> float:
    """Validates a deadline on the runtime's clock; None: no deadline."""
    if value is None:
        return _INF
    if isinstance(value, (bool, str, bytes, bytearray)):
        raise TypeError(f"a deadline must be a number of seconds, not {value!r}")
    try:
        deadline = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"a deadline must be a number of seconds, not {value!r}") from None
    if deadline != deadline:
        raise ValueError("a deadline cannot be NaN")
    return deadline


def _flag(value: Any) -> bool:
    if type(value) is not bool:
        raise TypeError(f"shield must be a bool, not {type(value).__name__}")
    return value


class CancelScope:
    """`with CancelScope(deadline=None, shield=False) as scope:` around
    awaits. `scope.cancel()` (from any thread) cancels every await inside
    it, those of nested scopes included, and the scope swallows that
    CancelledError when it exits (`cancelled_caught` tells). A deadline on
    the runtime's clock (velmora.current_time()) cancels it when it passes.
    A shielded scope keeps cancellations from outside it away from its body
    (cleanup that must finish); once it exits, a pending outer cancellation
    reaches the next await.

    A scope is entered once, by one task, and scopes are exited in the
    reverse order of entering."""

    __slots__ = ("_deadline", "_shield", "_cancel_called", "_caught", "_task", "_parent",
                 "_state", "_entry", "_on_cancel")
    # fail_after: a block that its deadline cut short raises TimeoutError.
    _fails = False

    def __init__(self, *, deadline: float | None = None, shield: bool = False) -> None:
        self._deadline = _deadline(deadline)
        self._shield = _flag(shield)
        self._cancel_called = False
        self._caught = False
        # The task whose lock guards this scope: the task that made it
        # (usually the one that enters it) until one enters it; None when
        # made outside any task.
        self._task: Task[Any] | None = current_task()
        self._parent: CancelScope | None = None  # the scope around it, while active
        self._state = _FRESH
        # The deadline's timer entry, while active: made by the task's driver
        # before the first wait inside the scope, or by a deadline change.
        self._entry: list[Any] | None = None
        # Called once when the scope comes to be cancelled while active (a
        # TaskGroup cancels its children).
        self._on_cancel: Callable[[], Any] | None = None

    def __repr__(self) -> str:
        state = ("fresh", "active", "exited")[self._state]
        extra = " cancelled" if self._cancel_called else ""
        if self._shield:
            extra += " shielded"
        if self._deadline != _INF:
            extra += f" deadline={self._deadline:.3f}"
        return f"<velmora.CancelScope {state}{extra}>"

    # -- the lock --------------------------------------------------------

    def _acquire(self) -> tuple[Task[Any] | None, Any]:
        """Takes the lock that guards the scope: its task's stripe lock (or
        the lock of unbound scopes). A task that enters a scope made
        elsewhere rebinds it under the old lock, so retry until the lock
        taken is the one of the task still bound."""
        while True:
            task = self._task
            lock = _unbound_lock if task is None else _stripes[id(task) % _STRIPES]
            lock.acquire()
            if self._task is task:
                return task, lock
            lock.release()

    def _bind(self, task: Task[Any]) -> None:
        # Made outside `task`: take it over, unless it has been entered.
        owner, lock = self._acquire()
        try:
            if self._state != _FRESH:
                raise RuntimeError(f"{self!r} has already been entered; a scope is used once")
            self._task = task
        finally:
            lock.release()

    # -- entering and leaving --------------------------------------------

    def __enter__(self) -> CancelScope:
        task = current_task()
        if task is None:
            raise RuntimeError(f"{type(self).__name__} must be entered inside a velmora task")
        if self._task is not task:
            self._bind(task)
        lock = _stripes[id(task) % _STRIPES]
        lock.acquire()
        if self._state != _FRESH or self._task is not task:
            lock.release()
            raise RuntimeError(f"{self!r} has already been entered; a scope is used once")
        self._parent = task._scope
        task._scope = self
        self._state = _ACTIVE
        if self._deadline != _INF and task._aborted is False:
            task._aborted = ARM_DEADLINES  # armed before the task's next wait
        todo = None
        if self._cancel_called or self._shield or self._on_cancel is not None:
            todo = task._update_locked()
        lock.release()
        if todo is not None:
            _carry_out(todo)
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> bool:
        task = self._task
        if self._state != _ACTIVE or task is None:
            raise RuntimeError(f"{self!r} is not active: it must be entered before it exits")
        current = current_task()
        # (A task abandoned at the end of a run is closed outside any task.)
        if current is not task and not (current is None and exc_type is GeneratorExit):
            raise RuntimeError(f"{self!r} was entered in {task!r} and cannot be exited in "
                               f"another task")
        lock = _stripes[id(task) % _STRIPES]
        lock.acquire()
        cancel_called = self._cancel_called
        # A CancelledError that an outer cancellation (the task's own
        # included) also explains goes on out to it. Swallowed here it would
        # only be raised again at the next await, and a loop around a scope
        # whose deadline has always passed by then would swallow it for good:
        # the task would never end.
        swallow = (cancel_called and exc_type is not None
                   and issubclass(exc_type, CancelledError)
                   and (self._shield or not task._cancel_reaches(self._parent, None)))
        inner = task._scope
        if inner is self:
            task._scope = self._parent
        else:
            # Exited before a scope entered inside it: take it out of the
            # chain all the same, so that it cancels nothing from now on.
            while inner is not None and inner._parent is not self:
                inner = inner._parent
            if inner is not None:
                inner._parent = self._parent
        self._state = _DONE
        todo = task._update_locked() if cancel_called or self._shield else None
        entry = self._entry
        self._entry = None
        self._on_cancel = None
        lock.release()
        self._parent = None
        if entry is not None:
            timers.cancel(entry)
        if todo is not None:
            _carry_out(todo)
        if inner is not self:
            raise RuntimeError(f"cancel scopes must be exited in the reverse order of entering: "
                               f"{self!r} exited while a scope entered inside it was active")
        if swallow:
            self._caught = True
            if self._fails and current_time() >= self._deadline:
                raise TimeoutError() from exc
            return True
        return False

    async def __aenter__(self) -> CancelScope:
        return self.__enter__()

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> bool:
        return self.__exit__(exc_type, exc, tb)

    # -- cancelling --------------------------------------------------------

    def cancel(self) -> None:
        """Cancels every await inside the scope (from any thread); a scope
        that has exited is left as it is."""
        if self._cancel_called:
            return
        task, lock = self._acquire()
        self._cancel_called = True
        todo = task._update_locked() if task is not None and self._state == _ACTIVE else None
        lock.release()
        if todo is not None:
            _carry_out(todo)

    def _expire(self) -> None:
        # The deadline's timer callback: the deadline may have moved since
        # the entry was made.
        if current_time() >= self._deadline:
            self.cancel()
        else:
            self._rearm()

    def _rearm(self) -> None:
        """Makes the timer entry of an active scope match its deadline (from
        any thread); under the lock, against the driver arming it and the
        owner leaving the scope."""
        task, lock = self._acquire()
        if self._state != _ACTIVE:
            lock.release()
            return  # the driver arms it after entering; exiting dropped it
        deadline = self._deadline
        old = self._entry
        passed = False
        if deadline == _INF:
            self._entry = None
        elif deadline > current_time():
            self._entry = timers.add_at(deadline, self._expire)
        else:
            self._entry = SPENT_ENTRY
            passed = True
        lock.release()
        if old is not None:
            timers.cancel(old)
        if passed:
            self.cancel()

    # -- properties ---------------------------------------------------------

    @property
    def deadline(self) -> float:
        """When the scope cancels itself, on velmora.current_time()'s clock
        (inf: never). Settable at any time, from any thread."""
        return self._deadline

    @deadline.setter
    def deadline(self, value: float) -> None:
        self._deadline = _deadline(value)
        # Under the lock, against a task entering the scope at this moment:
        # either it sees the new deadline, or this sees it active.
        self._rearm()

    @property
    def shield(self) -> bool:
        """True: cancellations from outside the scope do not reach its body
        (its own cancel() still does). Settable while it runs."""
        return self._shield

    @shield.setter
    def shield(self, value: bool) -> None:
        value = _flag(value)
        task, lock = self._acquire()
        self._shield = value
        todo = task._update_locked() if task is not None and self._state == _ACTIVE else None
        lock.release()
        if todo is not None:
            _carry_out(todo)

    @property
    def cancel_called(self) -> bool:
        """True once cancel() was called or the deadline passed."""
        return self._cancel_called

    @property
    def cancelled_caught(self) -> bool:
        """True if the scope swallowed a CancelledError of its own
        cancellation when it exited."""
        return self._caught
