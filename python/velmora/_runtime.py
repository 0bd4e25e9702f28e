"""The one Runtime of the process: created and registered on first use, with
its configuration and the GIL opt-in. A leaf: it imports nothing else of the
package, which builds on it (velmora._runner holds `run`)."""

from __future__ import annotations

import os
import socket
import sys
import threading
from dataclasses import dataclass

from velmora import _taskcore
from velmora import _velmora as _m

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

# Bumped by every run(): streams and listeners remember the run they were
# registered in, since the run loop's end closes every registration.
run_id = 0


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
                # One worker runs every task: keep new tasks' reference
                # counts private to it (cheaper); with more they are shared.
                _taskcore.share_task_refcounts(wanted.threads > 1)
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
