"""Running blocking calls on the blocking pool."""

from __future__ import annotations

import threading
from typing import Any, Callable, TypeVar

from velmora._runtime import current_runtime
from velmora._task import CancelledError, current_task

T = TypeVar("T")


class _Call:
    """One blocking call and the decision between its start and its
    cancellation. Whoever takes `gate` first decides: the blocking thread
    (the call starts) or a cancellation (the call never starts). `decided`
    makes the cancellation act once, whether it comes from Task.cancel() or
    from the awaiting coroutine."""

    __slots__ = ("gate", "decided", "ctl")

    def __init__(self) -> None:
        self.gate = threading.Lock()
        self.decided = threading.Lock()
        self.ctl: Any = None

    def run(self, fn: Callable[..., T], args: tuple[Any, ...], kwargs: dict[str, Any]) -> T:
        if not self.gate.acquire(False):
            raise CancelledError("cancelled before it started")
        return fn(*args, **kwargs)

    def cancel(self) -> None:
        if not self.decided.acquire(False):
            return
        if not self.gate.acquire(False):
            self.ctl.abort()  # it has started: interrupt it


async def to_thread(fn: Callable[..., T], /, *args: Any, **kwargs: Any) -> T:
    """Runs `fn(*args, **kwargs)` on a blocking thread and returns its result.
    Cancelling the awaiting task before the call has started keeps it from
    starting; once it runs, CancelledError is raised in it at its next
    Python bytecode."""
    call = _Call()
    ctl, done, result = current_runtime()._spawn_blocking(call.run, fn, args, kwargs)
    call.ctl = ctl
    task = current_task()
    if task is not None:
        # A cancel() settles the call at once, not when this coroutine
        # next runs: by then a blocking thread may have taken the job.
        hook = task._swap_cancel_hook(call.cancel)
        if task._interrupted():
            call.cancel()
    try:
        await done.waiter(None)
    except CancelledError:
        call.cancel()
        raise
    finally:
        if task is not None:
            task._swap_cancel_hook(hook)
    failed, value = result.fetch()
    del result
    if failed:
        try:
            raise value
        finally:
            # The traceback keeps this frame alive: without its locals it does
            # not keep the exception (a reference cycle) alive in turn.
            value = None
    return value
