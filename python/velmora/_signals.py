"""Waiting for POSIX signals."""

from __future__ import annotations

import signal as _signal
import threading
from typing import Any, Generator

from velmora._runtime import current_runtime

_lock = threading.Lock()
_registered: dict[int, tuple[Any, int]] = {}  # sig -> (event, waiters)
_installed: set[int] = set()  # signals whose handler velmora installed


def ignore(signum: int, frame: Any) -> None:
    """The Python-level handler: the runtime does the waking."""


def install_handlers(signals: tuple[int, ...]) -> dict[int, Any]:
    """On the main thread, at the start of a run: a handler for each signal
    (the interpreter then writes the number into the runtime's socket)."""
    saved = {}
    for sig in signals:
        saved[sig] = _signal.signal(sig, ignore)
        _installed.add(sig)
    return saved


def restore_handlers(saved: dict[int, Any]) -> None:
    for sig, old in saved.items():
        _signal.signal(sig, old)
        _installed.discard(sig)


def _ensure_handler(sig: int) -> None:
    if sig in _installed:
        return
    if threading.current_thread() is not threading.main_thread():
        raise RuntimeError(
            f"velmora.signal({sig}) needs a handler for that signal, which only the main thread "
            f"can install: pass signals=[{sig}] to velmora.run()")
    _signal.signal(sig, ignore)
    _installed.add(sig)


async def _wait(event: Any) -> None:
    await event.waiter(None)


class signal:
    """`await velmora.signal(sig)` completes when the process receives `sig`
    during a run that installed its handler (`velmora.run(..., signals=[sig])`)."""

    def __init__(self, sig: int) -> None:
        self._sig = int(sig)

    def __await__(self) -> Generator[Any, Any, None]:
        rt = current_runtime()
        sig = self._sig
        _ensure_handler(sig)
        with _lock:
            event, users = _registered.get(sig) or (None, 0)
            if event is None:
                event = rt._sig_add(sig)
            _registered[sig] = (event, users + 1)
        rt._sig_listening = True
        try:
            yield from _wait(event).__await__()
        finally:
            with _lock:
                event, users = _registered[sig]
                if users == 1:
                    del _registered[sig]
                    rt._sig_rem(sig)
                else:
                    _registered[sig] = (event, users - 1)
