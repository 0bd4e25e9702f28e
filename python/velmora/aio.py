"""asyncio libraries from velmora code: `await velmora.aio.run(coro)` runs an
asyncio coroutine (a database driver, an HTTP client) on one asyncio event
loop that velmora owns, in a thread of its own, and returns its result.

    async def fetch_user(pool, uid):
        return await velmora.aio.run(pool.fetchrow("SELECT ...", uid))

The loop is created on first use and closed when velmora.run() ends.
Asyncio objects stay on that loop's thread; only results come back.
"""

from __future__ import annotations

import asyncio
import threading
from typing import Any, Coroutine, TypeVar

from velmora import _runner
from velmora import _velmora as _m
from velmora._task import CancelledError, _check_coroutine

__all__ = ["run"]

T = TypeVar("T")

_lock = threading.Lock()
_loop: asyncio.AbstractEventLoop | None = None
_thread: threading.Thread | None = None


def _serve(loop: asyncio.AbstractEventLoop, started: threading.Event) -> None:
    asyncio.set_event_loop(loop)
    loop.call_soon(started.set)
    try:
        loop.run_forever()
    finally:
        try:
            _cancel_all(loop)
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


def _cancel_all(loop: asyncio.AbstractEventLoop) -> None:
    tasks = asyncio.all_tasks(loop)
    for task in tasks:
        task.cancel()
    if tasks:
        loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))


def _get_loop() -> asyncio.AbstractEventLoop:
    global _loop, _thread
    loop = _loop
    if loop is not None:
        return loop
    with _lock:
        if _loop is None:
            if not _runner.is_running():
                raise RuntimeError("velmora.aio.run() needs a running velmora.run()")
            loop = asyncio.new_event_loop()
            started = threading.Event()
            thread = threading.Thread(target=_serve, args=(loop, started),
                                      name="velmora-asyncio", daemon=True)
            thread.start()
            started.wait()
            _loop, _thread = loop, thread
            _runner.call_at_run_end(_close)
        return _loop


def _close() -> None:
    """Stops the loop: its remaining asyncio tasks are cancelled and awaited
    on its own thread, then it closes."""
    global _loop, _thread
    with _lock:
        loop, thread = _loop, _thread
        _loop = _thread = None
    if loop is None or thread is None:
        return
    loop.call_soon_threadsafe(loop.stop)
    thread.join()


class _Call:
    """One coroutine on the asyncio loop. The asyncio task is made and
    touched only on the loop's thread; the velmora side sees an Event."""

    __slots__ = ("done", "task", "result", "exception")

    def __init__(self) -> None:
        self.done = _m.Event()
        self.task: asyncio.Task[Any] | None = None
        self.result: Any = None
        self.exception: BaseException | None = None

    def start(self, coro: Coroutine[Any, Any, Any]) -> None:  # on the loop
        self.task = task = asyncio.ensure_future(coro)
        task.add_done_callback(self._finished)

    def _finished(self, task: asyncio.Task[Any]) -> None:  # on the loop
        if task.cancelled():
            try:
                task.result()
            except BaseException as e:  # asyncio.CancelledError, as asyncio raised it
                self.exception = e
        elif (exc := task.exception()) is not None:
            self.exception = exc
        else:
            self.result = task.result()
        self.task = None
        self.done.set()

    def cancel(self) -> None:  # on the loop
        if self.task is not None:
            self.task.cancel()


async def run(coro: Coroutine[Any, Any, T]) -> T:
    """Runs the asyncio coroutine `coro` on velmora's asyncio loop and
    returns its result; its exception is raised unchanged. Cancelling the
    awaiting task cancels the asyncio task."""
    _check_coroutine(coro, "velmora.aio.run()")
    try:
        loop = _get_loop()
    except BaseException:
        coro.close()
        raise
    call = _Call()
    loop.call_soon_threadsafe(call.start, coro)
    try:
        await call.done.waiter(None)
    except CancelledError:
        loop.call_soon_threadsafe(call.cancel)
        raise
    if call.exception is not None:
        exc, call.exception = call.exception, None
        raise exc
    return call.result
