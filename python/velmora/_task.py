"""Tasks: coroutines spawned on the runtime that can be awaited and cancelled.

A Task is made only by `spawn` (and TaskGroup.spawn, gather, run), which
start it at once: there is no task that exists but does not run."""

from __future__ import annotations

import sys
import traceback
import types
from types import CoroutineType as _CoroutineType
from typing import TYPE_CHECKING, Any, Callable, Coroutine, Generator, Generic, TypeVar

from velmora import _runtime as _runtime_mod
from velmora import _taskcore
from velmora import _velmora as _m
from velmora._runtime import current_runtime
from velmora._timers import current_time, timers

T = TypeVar("T")

CancelledError = _m.CancelledError
_EventType = _m.Event


# A task's done flag, callbacks and done event change under one of these
# locks (picked by the task's address): no lock object per task. A prime
# count: tasks are allocated a power-of-two stride apart, which a count of
# 64 mapped to two of its locks.
_STRIPES = 61
_stripes = [_taskcore.StripeLock() for _ in range(_STRIPES)]


# The running run()'s main task: not among the tracked tasks, which the end
# of the run cancels (main's end is what ends the run).
_main_task: Task[Any] | None = None


def set_main_task(task: Task[Any] | None) -> None:
    global _main_task
    _main_task = task


def main_task() -> Task[Any] | None:
    """The main task of the velmora.run() in progress, if any."""
    return _main_task


# Every tracked task that has started and not finished (kept natively),
# so that run() can cancel what is left when `main` returns.
live_tasks: Callable[[], list[Task[Any]]] = _taskcore.live_tasks


def _check_coroutine(coro: Any, what: str) -> None:
    """The one message for a non-coroutine given where a coroutine is run."""
    if type(coro) is not _CoroutineType and (
            not hasattr(coro, "send") or not hasattr(coro, "throw")):
        raise TypeError(f"{what} needs a coroutine, not {type(coro).__name__}")


class Task(_taskcore.TaskCore, Generic[T]):
    """A coroutine running on the runtime, made by `velmora.spawn`.

    Each task owns a checkpoint: the handle through which a cancellation
    throws CancelledError into it at its current await, or at its next one
    if it is running at that moment. Whether the task is cancelled is decided
    by its cancel scopes (velmora._scope): the task itself is the outermost
    one, which `cancel()` cancels, so a cancelled task keeps getting
    CancelledError at every following await until it finishes (apart from
    the awaits inside a shielded scope).

    The package's own awaitables (cancel scopes, TaskGroup, gather,
    to_thread) use only the cancellation interface below the public methods;
    nothing else reaches into a task.
    """

    # The fields live in the native base (velmora/_taskcore), which also
    # drives the coroutine: the engine steps the task object itself.
    #   _coro, _name (None: named after its coroutine), _scope (the
    #   innermost cancel scope the task is in; each links to the one around
    #   it; None: only the task's own cancel() applies), _result,
    #   _exception, _cancel_requested, _retrieved.
    #   _checkpoint: made when the task first waits (a task that never waits
    #       needs none): the handle through which cancel() aborts its waits.
    #   _aborted: changed under the stripe lock, always in line with the
    #       scopes:
    #       True:  the task is cancelled; its checkpoint is aborted (or will
    #              be when taken), so every engine wait fails at once. Read
    #              by the awaits that do not go through an engine wait.
    #       None:  not cancelled, but the checkpoint was aborted by a
    #              cancellation that a scope has caught since: the driver
    #              takes a fresh one before the next wait.
    #       ARM_DEADLINES (0): not cancelled, the checkpoint is clean, and a
    #              scope with a deadline was entered since the last wait.
    #       False: not cancelled, the checkpoint is clean, nothing to do.
    #       Anything but False makes the driver call _before_wait before the
    #       next wait (one state, so that the check costs one load per step
    #       and a task one field).
    #   _callbacks: done callbacks, and the Event that tasks awaiting this
    #       one wait on (one field for both: every pending task carries it):
    #       None, a list, or a lone callback set when the task was made (a
    #       gather's child needs no list of its own).
    #   _driver: True from the start until the task is done, else None.
    #   _home: True: among the live tasks (see live_tasks) while it runs;
    #       False: not tracked (run()'s own main task); None: not started.
    #   _cancel_hook: called by a cancellation before anything else: a wait
    #       that must settle something at once (a blocking call that has not
    #       started).
    __slots__ = ("__weakref__",)

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("velmora.Task cannot be created directly: velmora.spawn(coro) runs "
                        "a coroutine as a task")

    def __repr__(self) -> str:
        state = "done" if self._done else "running"
        return f"<velmora.Task {self.name!r} {state} coro={self._coro!r}>"

    @property
    def name(self) -> str:
        """The name given to spawn(), or the coroutine's qualified name."""
        name = self._name
        if name is None:
            name = getattr(self._coro, "__qualname__", None) or type(self._coro).__name__
        return name

    @name.setter
    def name(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"a task's name must be a str, not {type(value).__name__}")
        self._name = value

    def get_coro(self) -> Coroutine[Any, Any, T]:
        """The coroutine the task runs."""
        return self._coro

    def state(self) -> str:
        """"waiting", "running" (a worker is stepping it right now),
        "cancelling" (cancelled, not finished yet), "cancelled", "failed" or
        "finished"."""
        if self._done:
            exc = self._exception
            if exc is None:
                return "finished"
            return "cancelled" if isinstance(exc, CancelledError) else "failed"
        if self._cancel_requested or self._aborted:
            return "cancelling"
        return "running" if self._stepping else "waiting"

    def _start(self) -> Task[T]:
        if self._driver is None and not self._done:
            rt = _runtime_mod._runtime or current_runtime()
            _start_task(self, self._home is None, rt)
        return self

    # -- called by the native driver at the rarer turns ---------------------

    def _cancel_before_start(self) -> None:
        """The task was cancelled before its first step: it never runs."""
        self._coro.close()
        self._finish(None, CancelledError("cancelled before it started"))

    def _end_with(self, exc: BaseException) -> bool:
        """Finishes the task with the exception its coroutine raised; True
        when it must propagate (the driver is being closed)."""
        if isinstance(exc, GeneratorExit):
            self._coro.close()
            self._finish(None, CancelledError("abandoned when velmora.run() ended"))
            return True
        self._finish(None, exc)
        return False

    def _take_checkpoint(self) -> _m.Waiter:
        """The checkpoint of the task's first wait (see _before_wait)."""
        checkpoint = self._before_wait(_m.Waiter.checkpoint())
        assert checkpoint is not None
        return checkpoint

    def _before_wait(self, checkpoint: _m.Waiter | None = None) -> _m.Waiter | None:
        """Called by the driver before the task waits, when `_aborted` is not
        False (and before the first wait). Arms the deadlines of the scopes the
        task has entered since its last wait: a scope that the task leaves
        without waiting in it (a timeout around work that does not wait)
        never costs a timer. Returns a fresh checkpoint for the driver to
        await first when one is due (aborted at once if the task is
        cancelled), else None."""
        if checkpoint is None and self._aborted is None:
            checkpoint = _m.Waiter.checkpoint()
        expired = None
        lock = _stripes[id(self) % _STRIPES]
        lock.acquire()
        scope = self._scope
        while scope is not None:
            if scope._entry is None and scope._deadline != _INF:
                # Under the task's lock, so that a deadline moved from
                # another thread meanwhile re-arms this entry (_rearm).
                if scope._deadline > current_time():
                    scope._entry = timers.add_at(scope._deadline, scope._expire)
                else:
                    scope._entry = SPENT_ENTRY
                    expired = [scope] if expired is None else [*expired, scope]
            scope = scope._parent
        if self._aborted is None:
            if checkpoint is None:
                checkpoint = _m.Waiter.checkpoint()
            self._aborted = False
        elif self._aborted is ARM_DEADLINES:
            self._aborted = False
        if checkpoint is not None:
            self._checkpoint = checkpoint
        aborted = self._aborted
        lock.release()
        if aborted and checkpoint is not None:
            checkpoint.abort()
        if expired is not None:
            for scope in expired:
                scope.cancel()
        return checkpoint

    # _finish(result, exception), native: stores the outcome, drops the task
    # from the live tasks, marks it done and takes its callbacks under its
    # stripe lock, then calls them (a failing one is reported through
    # _callback_failed) and sets the Event of the tasks awaiting it.

    def _callback_failed(self, cb: Callable[[Task[T]], Any], exc: BaseException) -> None:
        sys.unraisablehook(sys.UnraisableHookArgs(
            (type(exc), exc, exc.__traceback__, "Exception in a velmora task done callback", cb)))

    def add_done_callback(self, fn: Callable[[Task[T]], Any]) -> None:
        """Calls `fn(task)` once the task is done (at once if it is)."""
        lock = _stripes[id(self) % _STRIPES]
        lock.acquire()
        if not self._done:
            callbacks = self._callbacks
            if callbacks is None:
                self._callbacks = [fn]
            elif type(callbacks) is list:
                callbacks.append(fn)
            else:
                self._callbacks = [callbacks, fn]
            lock.release()
            return
        lock.release()
        _call_callback(fn, self)

    def _done_waiter(self) -> _m.Waiter | None:
        """A Waiter that completes when the task is done; None if it is."""
        lock = _stripes[id(self) % _STRIPES]
        lock.acquire()
        if self._done:
            lock.release()
            return None
        callbacks = self._callbacks
        if callbacks is None:
            self._callbacks = callbacks = []
        elif type(callbacks) is not list:
            self._callbacks = callbacks = [callbacks]
        for event in callbacks:
            if type(event) is _EventType:
                break
        else:
            event = _m.Event()
            callbacks.append(event)
        lock.release()
        return event.waiter(None)

    def cancel(self) -> bool:
        """Requests cancellation; returns False if the task is already done.
        The task is its own outermost cancel scope: this cancels it, so every
        await of the task raises CancelledError from now on, except inside a
        shielded scope."""
        if self._done:
            return False
        lock = _stripes[id(self) % _STRIPES]
        lock.acquire()
        if self._cancel_requested:
            lock.release()
            return True
        self._cancel_requested = True
        todo = self._update_locked()
        lock.release()
        if todo is not None:
            _carry_out(todo)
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

    # `await task` (native): the outcome at once when the task is done, else
    # a wait for it through _await_pending.
    if TYPE_CHECKING:
        def __await__(self) -> Generator[Any, Any, T]: ...

    def _await_pending(self) -> _m.Waiter | None:
        """The Waiter an await of the unfinished task waits on (None: it is
        done after all)."""
        if current_task() is self:
            raise RuntimeError(f"{self!r} cannot await itself")
        return self._done_waiter()

    # -- the cancellation interface of the package's own awaitables ---------
    #
    # Whether the task's awaits are cancelled follows from its chain of
    # cancel scopes and its own cancel(); every change to them (a scope
    # entered, exited, cancelled or shielded) is made under the task's stripe
    # lock and ends with `_update_locked`, which brings the checkpoint in
    # line. Delivery itself stays the engine's: aborting the checkpoint fails
    # the task's current or next wait exactly once (one CAS in the engine),
    # and every wait after it at once, until a scope that caught the
    # cancellation makes the driver take a fresh checkpoint. A blocking call
    # settles a cancellation at once through a hook.

    def _cancel_reaches(self, scope: Any, fired: list[Callable[[], Any]] | None) -> bool:
        """Under the task's stripe lock: whether a cancellation reaches the
        inside of `scope`, the innermost of a chain of the task's scopes
        (None: the task alone). The task's cancel() and every cancelled scope
        cancel what is inside them, up to a shielded scope, which only its
        own cancel() reaches. With `fired`, the TaskGroup callbacks of the
        scopes it reaches are taken out into it."""
        cancelled = self._cancel_requested
        if scope is None:
            return cancelled
        chain = []
        while scope is not None:
            chain.append(scope)
            scope = scope._parent
        for scope in reversed(chain):  # outermost first
            if scope._cancel_called:
                cancelled = True
            elif scope._shield:
                cancelled = False
            if cancelled and fired is not None and scope._on_cancel is not None:
                # A TaskGroup's scope: its children are cancelled with it.
                fired.append(scope._on_cancel)
                scope._on_cancel = None
        return cancelled

    def _update_locked(self) -> tuple[Any, Any, list[Callable[[], Any]] | None] | None:
        """Under the task's stripe lock, after a change to its scopes or its
        cancel(): works out whether the task is cancelled now and updates
        `_aborted`. Returns what the caller must do once it has released the
        lock (see `_carry_out`), or None when there is nothing to do."""
        fired: list[Callable[[], Any]] = []
        cancelled = self._cancel_reaches(self._scope, fired)
        checkpoint = hook = None
        if cancelled:
            if self._aborted is not True:
                # A stale checkpoint (None) is aborted already; aborting it
                # again does nothing.
                self._aborted = True
                checkpoint = self._checkpoint
                hook = self._cancel_hook
        elif self._aborted:
            self._aborted = None  # the driver takes a fresh checkpoint
        if checkpoint is None and hook is None and not fired:
            return None
        return hook, checkpoint, fired or None

    def _interrupted(self) -> bool:
        """True while the task is cancelled (its awaits raise CancelledError)."""
        return self._aborted is True

    def _swap_cancel_hook(self, hook: Callable[[], Any] | None) -> Callable[[], Any] | None:
        """Installs `hook`, which a cancellation calls before anything else
        (a wait that must settle something at once); returns the previous."""
        previous = self._cancel_hook
        self._cancel_hook = hook
        return previous

    def _abandon(self) -> bool:
        """Ends a task whose run is over and which ignored its cancellation:
        closes its coroutine, so that the steps the engine still holds for it
        find it finished. Only while no worker runs. True if it ended."""
        if self._driver is None or self._done:
            return True
        try:
            self._close_driver()
        except BaseException:
            pass
        try:
            self._coro.close()  # never started: no "never awaited" warning
        except BaseException:
            pass
        if not self._done:
            self._finish(None, CancelledError("abandoned when velmora.run() ended"))
        return not self._driving

    def _report_unretrieved(self) -> None:
        """Called (natively) when a task that failed and whose exception
        nobody took goes away."""
        lines = traceback.format_exception(self._exception)
        print(f"velmora: exception of {self!r} was never retrieved\n" + "".join(lines),
              file=sys.stderr, end="")


_start_task = _taskcore.start
_new_started = _taskcore.new_started
# Task._aborted when a scope's deadline waits to be armed (see Task._setup).
ARM_DEADLINES = 0
_INF = float("inf")
# The timer entry of a scope whose deadline had passed when it was armed:
# cancelling it does nothing.
SPENT_ENTRY: list[Any] = [_INF, 0, None]


def _carry_out(todo: tuple[Any, Any, list[Callable[[], Any]] | None]) -> None:
    """What `_update_locked` left to do, without the lock: settle a blocking
    call, abort the checkpoint, cancel the children of TaskGroups."""
    hook, checkpoint, fired = todo
    if hook is not None:
        hook()
    if checkpoint is not None:
        checkpoint.abort()
    if fired is not None:
        for cancel_children in fired:
            cancel_children()


def _call_callback(cb: Callable[[Task[Any]], Any], task: Task[Any]) -> None:
    try:
        cb(task)
    except BaseException as exc:
        task._callback_failed(cb, exc)


def _new_task(coro: Coroutine[Any, Any, T], what: str = "velmora.spawn()",
              track: bool = True,
              on_done: Callable[[Task[T]], Any] | None = None) -> Task[T]:
    """A task for `coro`, not started yet: the caller starts it once it has
    put it where it must be before it runs (a group). `on_done`: its first
    done callback, set without the lock since nobody else sees it yet."""
    _check_coroutine(coro, what)
    task: Task[T] = Task.__new__(Task)
    task._coro = coro
    if not track:
        task._home = False
    if on_done is not None:
        task._callbacks = [on_done]
    return task


if TYPE_CHECKING:
    def spawn(coro: Coroutine[Any, Any, T], *, name: str | None = None) -> Task[T]:
        """Starts `coro` as a task on the runtime and returns the Task."""
        ...
else:
    # Native: checks `coro` (the one message of _check_coroutine) and `name`,
    # makes the task and hands it to the engine without a Python frame.
    spawn = _taskcore.spawn


# The task running the calling coroutine, if any (each step of a task marks
# its thread while it runs).
current_task: Callable[[], Task[Any] | None] = _taskcore.current_task


_set_event = _m.Event()
_set_event.set()


@types.coroutine
def _turn() -> Generator[Any, Any, None]:
    """A turn through the scheduler's queue that is also a cancellation
    point: `checkpoint()` and `sleep(0)`. A generator, so that sleep(0)
    costs one small object."""
    # A bare yield puts the coroutine behind everything already queued.
    yield None
    task = current_task()
    if task is not None and task._aborted:
        # Cancelled while it waited for its turn: an engine wait (yielded to
        # the engine, as awaiting it would) on an Event that is already set
        # delivers the CancelledError.
        yield _set_event.waiter(None)


async def checkpoint() -> None:
    """A cancellation point that lets other work run first."""
    await _turn()


async def _cancel_point() -> None:
    """Raises CancelledError if the calling task is cancelled, without a
    trip through the scheduler otherwise."""
    task = current_task()
    if task is not None and task._aborted:
        await _set_event.waiter(None)


_taskcore.configure(Task, _stripes, _EventType, CancelledError, _check_coroutine,
                    current_runtime, _m.Runtime)
