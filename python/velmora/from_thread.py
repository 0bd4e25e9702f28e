"""Calling into the running velmora runtime from threads that are not its
workers: a thread of a thread pool, a callback of a C library, a GUI thread.

    def on_message(msg):                      # on some other thread
        velmora.from_thread.run(handle, msg)  # runs `handle(msg)` on velmora
"""

from __future__ import annotations

import threading
from typing import Any, Awaitable, Callable, TypeVar

from velmora import _runner
from velmora._task import Task, _new_task, current_task

__all__ = ["run", "run_sync"]

T = TypeVar("T")


def _check_caller(what: str) -> None:
    if current_task() is not None:
        # The worker would block waiting for work that needs a worker.
        raise RuntimeError(f"velmora.from_thread.{what}() cannot be called from a velmora "
                           "task (it would block a worker): await the function instead")
    if not _runner.is_running():
        raise RuntimeError(f"velmora.from_thread.{what}() needs a running velmora.run()")


def _wait_for(task: Task[Any]) -> Any:
    """Blocks the calling thread until `task` is done; a KeyboardInterrupt
    there cancels the task, waits for it to end and is then raised."""
    done = threading.Event()
    task.add_done_callback(lambda _t: done.set())
    try:
        # In slices: a run that ends first abandons the task, which sets
        # `done`; one that ended before the task was queued never runs it.
        while not done.wait(0.25):
            if not _runner.is_running() and not done.wait(0.25):
                task._abandon()
                task.exception()
                raise RuntimeError("velmora.run() ended before the call could finish")
    except KeyboardInterrupt:
        task.cancel()
        done.wait()
        task.exception()  # retrieved: the interrupt is what the caller sees
        raise
    return task.result()


async def _call_async(fn: Callable[..., Awaitable[T]], args: tuple[Any, ...]) -> T:
    return await fn(*args)


async def _call_sync(fn: Callable[..., T], args: tuple[Any, ...]) -> T:
    return fn(*args)


def run(async_fn: Callable[..., Awaitable[T]], *args: Any) -> T:
    """Runs `await async_fn(*args)` as a task on the runtime and blocks the
    calling thread until it ends: returns its result or raises its
    exception. Ctrl-C in the calling thread cancels the task."""
    if not callable(async_fn):
        raise TypeError(f"velmora.from_thread.run() needs an async function, not "
                        f"{type(async_fn).__name__}")
    _check_caller("run")
    return _wait_for(_new_task(_call_async(async_fn, args))._start())


def run_sync(fn: Callable[..., T], *args: Any) -> T:
    """Calls `fn(*args)` on a worker of the runtime and blocks the calling
    thread until it returns; returns its result or raises its exception."""
    if not callable(fn):
        raise TypeError(f"velmora.from_thread.run_sync() needs a callable, not "
                        f"{type(fn).__name__}")
    _check_caller("run_sync")
    return _wait_for(_new_task(_call_sync(fn, args))._start())
