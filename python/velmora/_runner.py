"""`velmora.run`: one run of the process's runtime, with the run loop on a
thread of its own and the signal handling that a run installs (Ctrl-C, the
wake-up descriptor, the handlers of `signals=[...]`)."""

from __future__ import annotations

import os
import select
import signal as _signal
import socket
import sys
import threading
import time
from typing import Any, Callable, Coroutine, Iterable, TypeVar

from velmora import _runtime, _signals, _sockio, _time
from velmora import _velmora as _m
from velmora._runtime import _RawFd, default_config, get_runtime
from velmora._introspect import dump_tasks
from velmora._task import Task, _check_coroutine, _new_task, live_tasks, set_main_task

T = TypeVar("T")


# Seconds that the tasks still running when `main` returns get to finish
# after being cancelled; the ones still running then are reported and
# abandoned.
CANCEL_GRACE = 5.0

# The loop thread of a run() that a second Ctrl-C left while its workers
# were still busy; the runtime cannot run again until it has ended.
_stuck_loop: threading.Thread | None = None

_lock = threading.Lock()
_running = threading.Event()


def is_running() -> bool:
    """True while a velmora.run() is in progress (on any thread)."""
    return _running.is_set()


# Called once, on the thread that called run(), when the current run ends
# (after its tasks): resources that live as long as a run close there.
_end_hooks: list[Callable[[], Any]] = []


def call_at_run_end(fn: Callable[[], Any]) -> None:
    """Calls `fn()` when the current velmora.run() ends."""
    with _lock:
        _end_hooks.append(fn)


def _run_end_hooks() -> None:
    with _lock:
        hooks = _end_hooks[:]
        _end_hooks.clear()
    for fn in hooks:
        try:
            fn()
        except BaseException as e:
            print(f"velmora: error in {fn!r} at the end of velmora.run(): {e!r}",
                  file=sys.stderr)


def run(main: Coroutine[Any, Any, T], *, threads: int | None = None,
        blocking_threads: int | None = None, blocking_idle_timeout: int = 30,
        context: bool = True, allow_gil: bool = False, signals: Iterable[int] = (),
        dump_signal: int | None = None) -> T:
    """Runs the coroutine `main` on the runtime and returns its result (or
    raises its exception). When `main` returns, the tasks still running are
    cancelled and given CANCEL_GRACE seconds to finish. Ctrl-C cancels
    `main` and raises KeyboardInterrupt; a second Ctrl-C leaves at once.

    `signals` lists the signals that `velmora.signal()` may wait for during
    this run: their handlers are installed on the main thread for its
    duration (signal handlers can only be installed there).

    `dump_signal` (or the environment variable VELMORA_DUMP_ON, e.g.
    "SIGUSR1") names a signal on which every live task is written to
    standard error with its await chain (see velmora.dump_tasks)."""
    _check_coroutine(main, "velmora.run()")
    with _lock:
        if _running.is_set():
            main.close()
            raise RuntimeError("velmora.run() cannot be called while the runtime is running "
                               "(from inside a coroutine, await instead)")
        if _stuck_loop is not None and _stuck_loop.is_alive():
            main.close()
            raise RuntimeError("velmora.run() was interrupted while tasks kept its workers "
                               "busy; the runtime cannot run again until they stop")
        _running.set()
        _runtime.run_id += 1
        _sockio.begin_run(_runtime.run_id)
    try:
        try:
            config = default_config(threads, blocking_threads, blocking_idle_timeout, context)
            if config.blocking_threads == 0:
                raise ValueError("blocking_threads must be at least 1: to_thread() and name "
                                 "lookups run on the blocking threads")
            if not config.context:
                raise ValueError("context=False is not supported by the velmora package: "
                                 "every task needs a context of its own (current_task(), "
                                 "timeout())")
            rt = get_runtime(config, allow_gil)
            signals = tuple(int(s) for s in signals)
            dump_on = _dump_signal(dump_signal)
            if dump_on is not None and dump_on in signals:
                raise ValueError(f"signal {dump_on} cannot both dump the tasks and be "
                                 "awaited with velmora.signal()")
        except BaseException:
            main.close()  # never started: no "never awaited" warning
            raise
        return _Run(rt, main, signals, dump_on).run()
    finally:
        set_main_task(None)
        _run_end_hooks()
        _running.clear()


def _dump_signal(given: int | None) -> int | None:
    """The signal number for task dumps: `given`, else VELMORA_DUMP_ON."""
    if given is not None:
        return int(_signal.Signals(given))
    name = os.environ.get("VELMORA_DUMP_ON", "").strip()
    if not name:
        return None
    try:
        if name.isdigit():
            return int(_signal.Signals(int(name)))
        name = name.upper()
        return int(_signal.Signals[name if name.startswith("SIG") else "SIG" + name])
    except (KeyError, ValueError):
        raise ValueError(f"VELMORA_DUMP_ON={name!r} names no signal (e.g. SIGUSR1)") from None


class _Run:
    """One run(): the run loop on a thread of its own, supervised by the
    calling thread. The caller only waits on a socket, so the interpreter
    runs the application's signal handlers there at once, whatever the
    workers do; the signal numbers it receives are passed on to the run
    loop for velmora.signal()."""

    def __init__(self, rt: _m.Runtime, main: Coroutine[Any, Any, Any],
                 signals: tuple[int, ...], dump_on: int | None) -> None:
        self.rt = rt
        self.signals = signals
        self.dump_on = dump_on
        self.on_main_thread = threading.current_thread() is threading.main_thread()
        self.task: Task[Any] = _new_task(main, track=False)
        set_main_task(self.task)
        self.interrupts = 0
        self.loop_error: BaseException | None = None
        self.loop_done = False
        self.stop_loop = False
        self.notify_r, self.notify_w = socket.socketpair()
        # The run loop's signal socket pair, for the whole run: each `_run`
        # gets (and closes) duplicates, so forwarding never writes to a
        # descriptor that a restarting loop just closed.
        self.sig_r, self.sig_w = socket.socketpair()
        for s in (self.notify_r, self.notify_w, self.sig_r, self.sig_w):
            s.setblocking(False)
        self.thread = threading.Thread(target=self._loop, name="velmora-loop", daemon=True)

    # -- the loop thread ------------------------------------------------------

    def _loop(self) -> None:
        rt = self.rt
        try:
            while not self.stop_loop:
                rt._ssock_r = _RawFd(os.dup(self.sig_r.fileno()))
                rt._ssock_w = _RawFd(os.dup(self.sig_w.fileno()))
                # Returns at a stop, or when a signal interrupted its wait
                # (the registrations are kept; it is simply called again).
                rt._run()
        except BaseException as e:
            self.loop_error = e
        finally:
            self.loop_done = True
            self.poke()

    # -- the supervising thread -------------------------------------------------

    def poke(self) -> None:
        """Wakes the supervising thread (from any thread)."""
        try:
            self.notify_w.send(b"\0")
        except OSError:
            pass  # full (a wake-up is pending anyway) or already closed

    def _on_sigint(self, signum: int, frame: Any) -> None:
        self.interrupts += 1
        if self.interrupts == 1:
            self.task.cancel()
        else:
            raise KeyboardInterrupt

    def _wait(self, timeout: float | None) -> None:
        ready, _, _ = select.select([self.notify_r], [], [], timeout)
        if not ready:
            return
        try:
            data = self.notify_r.recv(4096)
        except BlockingIOError:
            return
        signals = data.replace(b"\0", b"")
        if signals:
            try:
                self.sig_w.send(signals)
            except BlockingIOError:
                pass  # the loop has thousands unread: these add nothing

    def run(self) -> Any:
        rt = self.rt
        saved_sigint = saved_wakeup = None
        saved_handlers: dict[int, Any] = {}
        try:
            if self.on_main_thread:
                saved_sigint = _signal.signal(_signal.SIGINT, self._on_sigint)
                saved_wakeup = _signal.set_wakeup_fd(self.notify_w.fileno(),
                                                     warn_on_full_buffer=False)
                saved_handlers = _signals.install_handlers(self.signals)
                if self.dump_on is not None:
                    saved_handlers[self.dump_on] = _signal.signal(
                        self.dump_on, lambda _n, _f: dump_tasks())
            rt._sig_listening = True
            rt._stopping = False
            self.task.add_done_callback(lambda _t: self.poke())
            self.task._start()
            self.thread.start()
            try:
                self._supervise()
            except KeyboardInterrupt:
                self._get_out()
                raise
        finally:
            if self.on_main_thread:
                _signal.set_wakeup_fd(saved_wakeup if saved_wakeup is not None else -1)
                # In reverse order: `signals` may include SIGINT.
                _signals.restore_handlers(saved_handlers)
                if saved_sigint is not None:
                    _signal.signal(_signal.SIGINT, saved_sigint)
            for s in (self.notify_r, self.notify_w, self.sig_r, self.sig_w):
                s.close()
        if self.loop_error is not None:
            raise self.loop_error
        if self.interrupts:
            raise KeyboardInterrupt
        return self.task.result()

    def _supervise(self) -> None:
        while not self.task.done() and not self.loop_done:
            self._wait(None)
        if not self.loop_done:
            self._cancel_leftovers()
        self._stop()
        self._end_leftovers()

    def _cancel_leftovers(self) -> None:
        """Cancels every task still running (and those they spawn while they
        finish) and waits for them, up to CANCEL_GRACE seconds."""
        deadline = time.monotonic() + CANCEL_GRACE
        cancelled: set[Any] = set()
        while not self.loop_done:
            live = live_tasks()
            if not live:
                return
            for task in live:
                if task not in cancelled:
                    cancelled.add(task)
                    task.cancel()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            # Polled: this only runs while a run ends with tasks left over.
            self._wait(min(left, 0.005))

    def _stop(self) -> None:
        self.stop_loop = True
        self.rt._stopping = True
        while not self.loop_done:
            self._wait(None)
        self.thread.join()
        self.rt._stopping = False

    def _end_leftovers(self, report: bool = True) -> None:
        """With no worker running: closes the tasks that are still running,
        so that nothing of this run resumes in a later one, and drops the
        deadlines of this run."""
        for task in live_tasks():
            if report:
                print(f"velmora: {task!r} was still running {CANCEL_GRACE}s after it was "
                      f"cancelled at the end of velmora.run(); abandoned", file=sys.stderr)
            task._abandon()
        if not self.task.done():
            self.task._abandon()
        _time.reset_timers()

    def _get_out(self) -> None:
        """A second Ctrl-C: stop the loop, but do not wait long for it."""
        global _stuck_loop
        self.stop_loop = True
        self.rt._stopping = True
        if self.thread.ident is None:
            return
        self.thread.join(1.0)
        if self.thread.is_alive():
            _stuck_loop = self.thread
            return
        self.rt._stopping = False
        try:
            self._end_leftovers(report=False)
        except BaseException:
            pass
