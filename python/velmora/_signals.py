"""Waiting for POSIX signals."""

from __future__ import annotations

import signal as _signal
import threading
from typing import Any, Generator

from velmora._runtime import current_runtime

_lock = threading.Lock()
_registered: dict[int, tuple[Any, int, Any]] = {}  # sig -> (event, users, old handler)


def _ignore(signum: int, frame: Any) -> None:
    pass


class signal:
    """`await velmora.signal(sig)` completes when the process receives `sig`.
    The first waiter for a signal installs a Python handler for it (the
    runtime does the waking); it must be called on the main thread then."""

    def __init__(self, sig: int) -> None:
        self._sig = int(sig)

    def __await__(self) -> Generator[Any, Any, None]:
        rt = current_runtime()
        sig = self._sig
        with _lock:
            entry = _registered.get(sig)
            if entry is None:
                old = _signal.signal(sig, _ignore)
                event = rt._sig_add(sig)
                entry = (event, 0, old)
            event, users, old = entry
            _registered[sig] = (event, users + 1, old)
        rt._sig_listening = True
        try:
            yield from event.waiter(None).__await__()
        finally:
            with _lock:
                event, users, old = _registered[sig]
                if users == 1:
                    del _registered[sig]
                    rt._sig_rem(sig)
                    try:
                        _signal.signal(sig, old)
                    except ValueError:
                        pass  # not on the main thread: the harmless handler stays
                else:
                    _registered[sig] = (event, users - 1, old)
