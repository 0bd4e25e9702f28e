"""A pytest plugin for testing velmora code (registered through the
`pytest11` entry point, so installing velmora enables it).

    @pytest.mark.velmora
    async def test_echo():
        ...

runs the test's coroutine with `velmora.run`. Options (pytest.ini):
`velmora_threads` (worker threads; default: one per core) and
`velmora_timeout` (seconds, default 60): a test still running then fails
with the await chain of every live task instead of hanging the suite. The
marker takes the same settings per test: `@pytest.mark.velmora(timeout=5)`.
"""

from __future__ import annotations

import inspect
from typing import Any, Coroutine

import pytest

import velmora
from velmora._introspect import format_tasks

DEFAULT_TIMEOUT = 60.0


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addini("velmora_threads", "worker threads for @pytest.mark.velmora tests "
                  "(default: one per core)", default="")
    parser.addini("velmora_timeout", "seconds before a @pytest.mark.velmora test fails "
                  "with a dump of its tasks", default=str(DEFAULT_TIMEOUT))


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "velmora(threads=None, timeout=None): run this async test with velmora.run")


class _Watchdog:
    """Cancels the test's main task once its time is up, keeping a dump of
    every task as they were at that moment."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.dump: str | None = None

    async def main(self, coro: Coroutine[Any, Any, Any]) -> Any:
        main = velmora.current_task()
        assert main is not None
        watch = velmora.spawn(self._watch(main), name="velmora.testing watchdog")
        try:
            return await coro
        finally:
            watch.cancel()

    async def _watch(self, main: velmora.Task[Any]) -> None:
        await velmora.sleep(self.seconds)
        self.dump = format_tasks()
        main.cancel()


def _setting(item: pytest.Function, marker: pytest.Mark, name: str) -> str | None:
    value = marker.kwargs.get(name)
    if value is None:
        value = item.config.getini(f"velmora_{name}") or None
    return value


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> bool | None:
    marker = pyfuncitem.get_closest_marker("velmora")
    if marker is None:
        return None
    fn = pyfuncitem.obj
    if not inspect.iscoroutinefunction(fn):
        raise TypeError(f"@pytest.mark.velmora needs an async def test, not {fn!r}")
    threads = _setting(pyfuncitem, marker, "threads")
    timeout = _setting(pyfuncitem, marker, "timeout")
    watchdog = _Watchdog(float(timeout) if timeout is not None else DEFAULT_TIMEOUT)
    args = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    try:
        velmora.run(watchdog.main(fn(**args)),
                    threads=int(threads) if threads is not None else None)
    except velmora.CancelledError:
        if watchdog.dump is None:
            raise
    if watchdog.dump is not None:
        pytest.fail(f"still running after {watchdog.seconds}s; the live tasks were:\n"
                    f"{watchdog.dump}", pytrace=False)
    return True
