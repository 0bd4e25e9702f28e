"""Running blocking calls on the blocking pool."""

from __future__ import annotations

import functools
from typing import Any, Callable, TypeVar

from velmora._runtime import current_runtime
from velmora._task import CancelledError

T = TypeVar("T")


async def to_thread(fn: Callable[..., T], /, *args: Any, **kwargs: Any) -> T:
    """Runs `fn(*args, **kwargs)` on a blocking thread and returns its result.
    Cancelling the awaiting task aborts the call (CancelledError is raised in
    it at its next Python bytecode)."""
    if "f" in kwargs:
        # The pool takes a keyword named `f` as the callable itself.
        fn, args, kwargs = functools.partial(fn, *args, **kwargs), (), {}
    ctl, done, result = current_runtime()._spawn_blocking(fn, *args, **kwargs)
    try:
        await done.waiter(None)
    except CancelledError:
        ctl.abort()
        raise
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
