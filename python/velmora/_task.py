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


class Task(Generic[T]):
    """A coroutine running on the runtime.

    Each task owns a checkpoint: the handle through which `cancel()` throws
    CancelledError into it at its current await, or at its next one if it is
    running at that moment. A cancelled task keeps getting CancelledError at
    every following await until it finishes.
    """

    def __init__(self, coro: Coroutine[Any, Any, T], runtime: _m.Runtime | None = None):
        if not hasattr(coro, "send") or not hasattr(coro, "throw"):
            raise TypeError(f"a coroutine was expected, got {type(coro).__name__}")
        self._coro = coro
        self._rt = runtime if runtime is not None else current_runtime()
        self._checkpoint = _m.Waiter.checkpoint()
        self._done_event = _m.Event()
        self._lock = threading.Lock()
        self._done = False
        self._result: Any = None
        self._exception: BaseException | None = None
        self._cancel_requested = False
        self._retrieved = False
        self._callbacks: list[Callable[[Task[T]], Any]] = []
        self._started = False

    def __repr__(self) -> str:
        state = "done" if self._done else "running"
        return f"<velmora.Task {state} coro={self._coro!r}>"

    def start(self) -> Task[T]:
        if not self._started:
            self._started = True
            self._rt._spawn_coro(self._drive())
        return self

    async def _drive(self) -> None:
        _current_task.set(self)
        try:
            # Taking the checkpoint makes it the owner of every later wait.
            await self._checkpoint
        except BaseException as e:
            # Cancelled before it started.
            self._coro.close()
            self._finish(None, e)
            return
        try:
            result = await self._coro
        except BaseException as e:
            self._finish(None, e)
        else:
            self._finish(result, None)

    def _finish(self, result: Any, exception: BaseException | None) -> None:
        with self._lock:
            self._result, self._exception = result, exception
            self._done = True
            callbacks, self._callbacks = self._callbacks, []
        self._done_event.set()
        for cb in callbacks:
            _call_callback(cb, self)

    def add_done_callback(self, fn: Callable[[Task[T]], Any]) -> None:
        """Calls `fn(task)` once the task is done (at once if it is)."""
        with self._lock:
            if not self._done:
                self._callbacks.append(fn)
                return
        _call_callback(fn, self)

    def cancel(self) -> bool:
        """Requests cancellation; returns False if the task is already done."""
        if self._done:
            return False
        self._cancel_requested = True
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
            yield from self._wait_done().__await__()
        return self.result()

    async def _wait_done(self) -> None:
        await self._done_event.waiter(None)

    async def _shield(self) -> None:
        """Takes a fresh checkpoint: the awaits that follow are no longer
        cancelled by an earlier cancellation."""
        self._checkpoint = _m.Waiter.checkpoint()
        await self._checkpoint

    def _reapply_cancel(self) -> None:
        """Cancels the fresh checkpoint again if the user asked for a cancel."""
        if self._cancel_requested:
            self._checkpoint.abort()

    async def _renew_checkpoint(self) -> None:
        """After a cancellation that the task consumed itself (a timeout): a
        fresh checkpoint, keeping a cancel() requested meanwhile."""
        await self._shield()
        self._reapply_cancel()

    def _cancel_internally(self) -> None:
        """Cancels without marking a user cancel (used by timeouts)."""
        if not self._done:
            self._checkpoint.abort()

    def __del__(self) -> None:
        exc = self._exception
        if (self._done and exc is not None and not self._retrieved
                and not isinstance(exc, CancelledError)):
            lines = traceback.format_exception(exc)
            print(f"velmora: exception of {self!r} was never retrieved\n" + "".join(lines),
                  file=sys.stderr, end="")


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


async def checkpoint() -> None:
    """A cancellation point that lets other work run first."""
    await _pass_turn()
    event = _m.Event()
    event.set()
    # A wait on an Event that is already set resumes at once, or raises
    # CancelledError when the task has been cancelled.
    await event.waiter(None)
