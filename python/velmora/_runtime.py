"""The one Runtime of the process, and `velmora.run`."""

from __future__ import annotations

import os
import select
import signal as _signal
import socket
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Coroutine, Iterable, TypeVar

from velmora import _velmora as _m

T = TypeVar("T")

_GIL_HINT = (
    "velmora runs coroutines in parallel and needs a free-threaded interpreter "
    "(python3.13t or newer). To run anyway on this interpreter (correct, but Python "
    "code will not run in parallel), pass allow_gil=True to velmora.run() or set "
    "VELMORA_ALLOW_GIL=1."
)


@dataclass(frozen=True)
class Config:
    threads: int
    blocking_threads: int
    blocking_idle_timeout: int
    context: bool


def default_config(threads=None, blocking_threads=None, blocking_idle_timeout=30,
                   context=True) -> Config:
    cpus = os.cpu_count() or 1
    if threads is None:
        threads = cpus
    if blocking_threads is None:
        blocking_threads = min(32, cpus + 4)
    for name, value in (("threads", threads), ("blocking_threads", blocking_threads),
                        ("blocking_idle_timeout", blocking_idle_timeout)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise ValueError(f"{name} must be a non-negative integer, not {value!r}")
    if threads == 0:
        raise ValueError("threads must be at least 1")
    if not isinstance(context, bool):
        raise TypeError(f"context must be a bool, not {type(context).__name__}")
    return Config(threads, blocking_threads, blocking_idle_timeout, context)


_lock = threading.Lock()
_runtime: _m.Runtime | None = None
_config: Config | None = None
_gil_warned = False
_running = threading.Event()


def _gil_allowed(allow_gil: bool) -> bool:
    return allow_gil or os.environ.get("VELMORA_ALLOW_GIL") == "1"


def _register(rt: _m.Runtime, allow_gil: bool) -> None:
    global _gil_warned
    if sys._is_gil_enabled() and _gil_allowed(allow_gil):
        # Opted in: register despite the GIL. The module's own check stays as
        # it is; it is only told, for this one call, that the GIL is off.
        real = sys._is_gil_enabled
        sys._is_gil_enabled = lambda: False
        try:
            _m.set_runtime(rt)
        finally:
            sys._is_gil_enabled = real
        if not _gil_warned:
            _gil_warned = True
            print("velmora: the GIL is enabled; running anyway (correct, but Python code "
                  "does not run in parallel)", file=sys.stderr)
        return
    try:
        _m.set_runtime(rt)
    except RuntimeError as e:
        if str(e) == "GIL detected":
            e.add_note(_GIL_HINT)
        raise


def get_runtime(config: Config | None = None, allow_gil: bool = False) -> _m.Runtime:
    """The process's Runtime, created and registered on first use."""
    global _runtime, _config
    with _lock:
        if _runtime is None:
            try:
                existing = _m.get_runtime()
            except _m.RuntimeNotInitializedError:
                existing = None
            wanted = config or default_config()
            if existing is None:
                rt = _m.Runtime(wanted.threads, wanted.blocking_threads,
                                wanted.blocking_idle_timeout, wanted.context, [])
                _register(rt, allow_gil)
                existing = rt
            _runtime, _config = existing, wanted
        elif config is not None and config != _config:
            raise RuntimeError(
                f"the velmora runtime of this process is already configured as {_config}; "
                f"it cannot be reconfigured to {config}")
        return _runtime


def current_runtime() -> _m.Runtime:
    """The Runtime, creating it with the default configuration if needed."""
    return _runtime if _runtime is not None else get_runtime()


class _RawFd:
    """A descriptor number handed to `_run`, which closes it itself."""

    __slots__ = ("fd",)

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def fileno(self) -> int:
        return self.fd


def _fresh_signal_pair(rt: _m.Runtime) -> int:
    a, b = socket.socketpair()
    a.setblocking(False)
    b.setblocking(False)
    # Detached from the socket objects: `_run` closes both descriptors.
    rt._ssock_r = _RawFd(a.detach())
    rt._ssock_w = _RawFd(b.detach())
    return rt._ssock_w.fd



# Seconds that the tasks still running when `main` returns get to finish
# after being cancelled; the ones still running then are reported and
# abandoned.
CANCEL_GRACE = 5.0

# Bumped by every run(): streams and listeners remember the run they were
# registered in, since the run loop's end closes every registration.
run_id = 0

# The loop thread of a run() that a second Ctrl-C left while its workers
# were still busy; the runtime cannot run again until it has ended.
_stuck_loop: threading.Thread | None = None


def in_runtime() -> bool:
    return _running.is_set()


def run(main: Coroutine[Any, Any, T], *, threads: int | None = None,
        blocking_threads: int | None = None, blocking_idle_timeout: int = 30,
        context: bool = True, allow_gil: bool = False, signals: Iterable[int] = ()) -> T:
    """Runs the coroutine `main` on the runtime and returns its result (or
    raises its exception). When `main` returns, the tasks still running are
    cancelled and given CANCEL_GRACE seconds to finish. Ctrl-C cancels
    `main` and raises KeyboardInterrupt; a second Ctrl-C leaves at once.

    `signals` lists the signals that `velmora.signal()` may wait for during
    this run: their handlers are installed on the main thread for its
    duration (signal handlers can only be installed there)."""
    global run_id
    if not hasattr(main, "send") or not hasattr(main, "throw"):
        raise TypeError(f"velmora.run() needs a coroutine, not {type(main).__name__}")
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
        run_id += 1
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
        except BaseException:
            main.close()  # never started: no "never awaited" warning
            raise
        return _Run(rt, main, signals).run()
    finally:
        _running.clear()


class _Run:
    """One run(): the run loop on a thread of its own, supervised by the
    calling thread. The caller only waits on a socket, so the interpreter
    runs the application's signal handlers there at once, whatever the
    workers do; the signal numbers it receives are passed on to the run
    loop for velmora.signal()."""

    def __init__(self, rt: _m.Runtime, main: Coroutine[Any, Any, Any],
                 signals: tuple[int, ...]) -> None:
        from velmora._task import Task

        self.rt = rt
        self.signals = signals
        self.on_main_thread = threading.current_thread() is threading.main_thread()
        self.task = Task(main, rt, _track=False)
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
        from velmora import _signals

        rt = self.rt
        saved_sigint = saved_wakeup = None
        saved_handlers: dict[int, Any] = {}
        try:
            if self.on_main_thread:
                saved_sigint = _signal.signal(_signal.SIGINT, self._on_sigint)
                saved_wakeup = _signal.set_wakeup_fd(self.notify_w.fileno(),
                                                     warn_on_full_buffer=False)
                saved_handlers = _signals.install_handlers(self.signals)
            rt._sig_listening = True
            rt._stopping = False
            self.task.add_done_callback(lambda _t: self.poke())
            self.task.start()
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
        from velmora._task import live_tasks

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
        from velmora import _time
        from velmora._task import live_tasks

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
