"""Structured concurrency: gather and TaskGroup."""

from __future__ import annotations

import threading
from types import CoroutineType as _CoroutineType
from types import TracebackType
from typing import Any, Awaitable, Coroutine, TypeVar

from velmora import _velmora as _m
from velmora._runtime import current_runtime
from velmora._scope import CancelScope
from velmora._task import CancelledError, Task, _cancel_point, _new_started, _new_task
from velmora._taskcore import Gathering as _Gathering

T = TypeVar("T")


async def gather(*awaitables: Awaitable[Any]) -> list[Any]:
    """Runs the awaitables concurrently and returns their results in order.
    When one fails, the others are cancelled and its exception is raised at
    once."""
    waiting = _Gathering(len(awaitables), _m.Event())
    tasks: list[Task[Any]] = []
    append = tasks.append
    rt = current_runtime()
    try:
        for aw in awaitables:
            if type(aw) is _CoroutineType:
                task = _new_started(Task, aw, True, rt, None, waiting)
            elif isinstance(aw, Task):
                task = aw
                task.add_done_callback(waiting)
            else:
                task = _new_started(Task, _as_coroutine(aw), True, rt, None, waiting)
            append(task)
    except BaseException:
        for task in tasks:
            task.cancel()
        raise
    if not tasks:
        return []
    try:
        await waiting.event.waiter(None)
    except BaseException:
        for task in tasks:
            task.cancel()
        raise
    failed = waiting.failed
    if failed is not None:
        for task in tasks:
            if task is not failed:
                task.cancel()
        return failed.result()  # raises its exception
    return waiting.results(tasks)


async def _as_coroutine(aw: Awaitable[T]) -> T:
    return await aw


class TaskGroup:
    """`async with TaskGroup() as tg: tg.spawn(coro)`: waits for every child
    on exit. The group is a cancel scope around its body and its children:
    when a child fails (or the body raises), the group cancels it, so the
    other children and the body are cancelled, and the group raises an
    ExceptionGroup of the failures. A cancellation of the task around the
    group cancels the children too; the group still waits for them."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        # Running children only: a finished one leaves, so a long-lived group
        # (a server's accept loop) does not keep every task it ever ran.
        self._children: set[Task[Any]] = set()
        self._errors: list[BaseException] = []
        self._failed = False
        self._cancelling = False  # children spawned from now on are cancelled at once
        self._closed = False
        self._scope: CancelScope | None = None

    async def __aenter__(self) -> TaskGroup:
        if self._scope is not None:
            raise RuntimeError("this TaskGroup has already been entered")
        scope = CancelScope()
        # Run when the scope comes to be cancelled, whoever cancels it: a
        # failing child, the body, or a cancellation around the group.
        scope._on_cancel = self._cancel_children
        self._scope = scope
        scope.__enter__()
        return self

    def spawn(self, coro: Coroutine[Any, Any, T]) -> Task[T]:
        with self._lock:
            if self._closed:
                coro.close()
                raise RuntimeError("this TaskGroup has finished")
            task: Task[T] = _new_task(coro, "TaskGroup.spawn()")
            self._children.add(task)
            cancel_now = self._cancelling
        task.add_done_callback(self._child_done)
        task._start()
        if cancel_now:
            task.cancel()
        return task

    create_task = spawn

    def _settle(self, task: Task[Any]) -> bool:
        """Takes a finished child out of the group and records its failure.
        Whoever takes it out (its done callback, or the exit waiting for it)
        does this, exactly once. True for the group's first failure."""
        with self._lock:
            if task not in self._children:
                return False
            self._children.discard(task)
            exc = task.exception()  # the group reports it: retrieved
            if exc is None or isinstance(exc, CancelledError):
                return False
            self._errors.append(exc)
            first = not self._failed
            self._failed = True
        return first

    def _child_done(self, task: Task[Any]) -> None:
        if self._settle(task):
            self._cancel()

    def _cancel(self) -> None:
        scope = self._scope
        if scope is not None:
            scope.cancel()  # its _on_cancel cancels the children
        else:
            self._cancel_children()  # spawned into without `async with`

    def _cancel_children(self) -> None:
        with self._lock:
            self._cancelling = True
            children = list(self._children)
        for child in children:
            child.cancel()

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> bool:
        scope = self._scope
        assert scope is not None, "TaskGroup exited without being entered"
        if exc is not None and not isinstance(exc, CancelledError):
            self._cancel()
        # Shielded: the children are waited for whatever cancels this task
        # meanwhile (a cancellation reaching the group cancels them).
        with CancelScope(shield=True):
            await self._wait_children()
        caught = scope.__exit__(exc_type, exc, tb)
        with self._lock:
            errors = list(self._errors)
        if errors:
            if exc is not None and not isinstance(exc, CancelledError):
                errors.insert(0, exc)
            raise BaseExceptionGroup("unhandled errors in a TaskGroup", errors)
        if exc is None:
            # Cancelled from outside while it waited: raise it here rather
            # than at some later await.
            await _cancel_point()
        return caught

    async def _wait_children(self) -> None:
        while True:
            # A child can be done before its callback has run: settle it here,
            # or its failure could be read after the group has exited.
            with self._lock:
                finished = [c for c in self._children if c.done()]
            for c in finished:
                self._child_done(c)
            with self._lock:
                if not self._children:
                    self._closed = True
                    return
                child = next(iter(self._children))
            waiter = child._done_waiter()
            if waiter is not None:
                await waiter
