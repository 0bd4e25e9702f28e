"""Tasks: coroutines spawned on the runtime that can be awaited and cancelled."""

from __future__ import annotations

import contextvars
import sys
import threading
import traceback
import types
from typing import Any, Callable, Coroutine, Generator, Generic, TypeVar

from velmora import _velmora as _m
from velmora._runtime import current_runtime

T = TypeVar("T")

CancelledError = _m.CancelledError

_current_task: contextvars.ContextVar[Task[Any] | None] = contextvars.ContextVar(
    "velmora_current_task", default=None)

# Tasks that have started and not finished, so that run() can cancel what is
# left when `main` returns. Sharded by spawning thread: two workers spawning
# at once do not contend for one dict.
_SHARDS = 17
_live: list[dict[Task[Any], None]] = [{} for _ in range(_SHARDS)]
_get_ident = threading.get_ident

# A task's done flag, callbacks and done event change under one of these
# locks (picked by the task's address): no lock object per task.
_STRIPES = 64
_stripes = [threading.Lock() for _ in range(_STRIPES)]


def live_tasks() -> list[Task[Any]]:
    """Every tracked task that has started and not finished."""
    out: list[Task[Any]] = []
    for shard in _live:
        out.extend(list(shard))
    return out


class Task(Generic[T]):
    """A coroutine running on the runtime.

    Each task owns a checkpoint: the handle through which `cancel()` throws
    CancelledError into it at its current await, or at its next one if it is
    running at that moment. A cancelled task keeps getting CancelledError at
    every following await until it finishes.
    """

    __slots__ = ("_done", "_coro", "_rt", "_checkpoint", "_aborted", "_result", "_exception",
                 "_cancel_requested", "_retrieved", "_callbacks", "_done_event", "_driver",
                 "_home", "_track", "_cancel_hook", "__weakref__")

    def __init__(self, coro: Coroutine[Any, Any, T], runtime: _m.Runtime | None = None,
                 *, _track: bool = True):
        self._done = False  # first: __del__ reads it even when the checks below fail
        if not hasattr(coro, "send") or not hasattr(coro, "throw"):
            raise TypeError(f"a coroutine was expected, got {type(coro).__name__}")
        self._coro = coro
        self._rt = runtime if runtime is not None else current_runtime()
        self._checkpoint = _m.Waiter.checkpoint()
        # Mirrors "the current checkpoint is aborted", for the awaits that do
        # not go through an engine wait (a bare yield).
        self._aborted = False
        self._result: Any = None
        self._exception: BaseException | None = None
        self._cancel_requested = False
        self._retrieved = False
        self._callbacks: list[Callable[[Task[T]], Any]] | None = None
        self._done_event: _m.Event | None = None
        self._driver: Any = None
        self._home: dict[Task[Any], None] | None = None
        self._track = _track
        # Called by a cancellation before anything else: a wait that must
        # settle something at once (a blocking call that has not started).
        self._cancel_hook: Callable[[], Any] | None = None

    def __repr__(self) -> str:
        state = "done" if self._done else "running"
        return f"<velmora.Task {state} coro={self._coro!r}>"

    def start(self) -> Task[T]:
        if self._driver is None:
            self._driver = driver = _drive(self)
            if self._track:
                self._home = home = _live[_get_ident() % _SHARDS]
                home[self] = None
            self._rt._spawn_coro(driver)
        return self

    def _finish(self, result: Any, exception: BaseException | None) -> None:
        self._result, self._exception = result, exception
        home = self._home
        if home is not None:
            home.pop(self, None)
        with _stripes[id(self) % _STRIPES]:
            self._done = True
            callbacks, self._callbacks = self._callbacks, None
            event = self._done_event
        if event is not None:
            event.set()
        if callbacks:
            for cb in callbacks:
                _call_callback(cb, self)

    def add_done_callback(self, fn: Callable[[Task[T]], Any]) -> None:
        """Calls `fn(task)` once the task is done (at once if it is)."""
        with _stripes[id(self) % _STRIPES]:
            if not self._done:
                if self._callbacks is None:
                    self._callbacks = [fn]
                else:
                    self._callbacks.append(fn)
                return
        _call_callback(fn, self)

    def _done_waiter(self) -> _m.Waiter | None:
        """A Waiter that completes when the task is done; None if it is."""
        with _stripes[id(self) % _STRIPES]:
            if self._done:
                return None
            event = self._done_event
            if event is None:
                self._done_event = event = _m.Event()
        return event.waiter(None)

    def cancel(self) -> bool:
        """Requests cancellation; returns False if the task is already done."""
        if self._done:
            return False
        self._cancel_requested = True
        self._aborted = True
        hook = self._cancel_hook
        if hook is not None:
            hook()
        self._checkpoint.abort()
        return True

    def cancelled(self) -> bool:
        return self._done and isinstance(self._exception, CancelledError)

    def done(self) -> bool:
        return self._done

    def result(self) -> T:
        """The task's result; raises its exception. Only for a finished task."""
        if not self._done:
            raise RuntimeError("the task has not finished")
        self._retrieved = True
        if self._exception is not None:
            raise self._exception
        return self._result

    def exception(self) -> BaseException | None:
        if not self._done:
            raise RuntimeError("the task has not finished")
        self._retrieved = True
        return self._exception

    def __await__(self) -> Generator[Any, Any, T]:
        if not self._done:
            if _current_task.get() is self:
                raise RuntimeError(f"{self!r} cannot await itself")
            waiter = self._done_waiter()
            if waiter is not None:
                yield from _wait(waiter).__await__()
        return self.result()

    async def _shield(self) -> None:
        """Takes a fresh checkpoint: the awaits that follow are no longer
        cancelled by an earlier cancellation."""
        self._checkpoint = checkpoint = _m.Waiter.checkpoint()
        self._aborted = False
        await checkpoint

    def _reapply_cancel(self) -> None:
        """Cancels the fresh checkpoint again if the user asked for a cancel."""
        if self._cancel_requested:
            self._aborted = True
            self._checkpoint.abort()

    async def _renew_checkpoint(self) -> None:
        """After a cancellation that the task consumed itself (a timeout): a
        fresh checkpoint, keeping a cancel() requested meanwhile."""
        await self._shield()
        self._reapply_cancel()

    def _cancel_internally(self) -> None:
        """Cancels without marking a user cancel (used by timeouts)."""
        if not self._done:
            self._aborted = True
            hook = self._cancel_hook
            if hook is not None:
                hook()
            self._checkpoint.abort()

    def _abandon(self) -> bool:
        """Ends a task whose run is over and which ignored its cancellation:
        closes its coroutine, so that the steps the engine still holds for it
        find it finished. Only while no worker runs. True if it ended."""
        driver = self._driver
        if driver is None or self._done:
            return True
        for _ in range(3):
            try:
                driver.close()
            except BaseException:
                pass
            if driver.gi_frame is None:
                break
        try:
            self._coro.close()  # never started: no "never awaited" warning
        except BaseException:
            pass
        if not self._done:
            self._finish(None, CancelledError("abandoned when velmora.run() ended"))
        return driver.gi_frame is None

    def __del__(self) -> None:
        if not self._done:
            return
        exc = self._exception
        if exc is not None and not self._retrieved and not isinstance(exc, CancelledError):
            lines = traceback.format_exception(exc)
            print(f"velmora: exception of {self!r} was never retrieved\n" + "".join(lines),
                  file=sys.stderr, end="")


@types.coroutine
def _drive(task: Task[Any]) -> Generator[Any, Any, None]:
    # A generator rather than an `async def`: once closed (an abandoned
    # task), a step the engine still holds for it finds it finished and ends
    # quietly instead of failing on a reused coroutine.
    _current_task.set(task)
    try:
        # Taking the checkpoint makes it the owner of every later wait.
        yield task._checkpoint
    except BaseException as e:
        # Cancelled before it started.
        task._coro.close()
        task._finish(None, e)
        return
    try:
        result = yield from task._coro
    except GeneratorExit:
        task._finish(None, CancelledError("abandoned when velmora.run() ended"))
        raise
    except BaseException as e:
        task._finish(None, e)
    else:
        task._finish(result, None)


async def _wait(waiter: _m.Waiter) -> None:
    await waiter


def _call_callback(cb: Callable[[Task[Any]], Any], task: Task[Any]) -> None:
    try:
        cb(task)
    except BaseException:
        exc_type, exc, tb = sys.exc_info()
        sys.unraisablehook(sys.UnraisableHookArgs(
            (exc_type, exc, tb, "Exception in a velmora task done callback", cb)))


def spawn(coro: Coroutine[Any, Any, T]) -> Task[T]:
    """Starts `coro` as a task on the runtime and returns the Task."""
    return Task(coro).start()


def current_task() -> Task[Any] | None:
    """The task running the calling coroutine, if any."""
    return _current_task.get()


@types.coroutine
def _pass_turn() -> Generator[None, Any, None]:
    # A bare yield puts the coroutine behind everything already queued.
    yield None


_set_event = _m.Event()
_set_event.set()


async def _raise_if_aborted(task: Task[Any] | None) -> None:
    # A wait on an Event that is already set resumes at once, or raises
    # CancelledError when the task's checkpoint has been aborted.
    if task is not None and task._aborted:
        await _set_event.waiter(None)


async def checkpoint() -> None:
    """A cancellation point that lets other work run first."""
    await _pass_turn()
    task = _current_task.get()
    if task is not None and task._aborted:
        await _set_event.waiter(None)
