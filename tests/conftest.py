"""Shared fixtures for tests/engine and tests/package: one registered Runtime
per test process and a run loop driven on a background thread for the tests
that need one. The loop runner itself lives in velmora_testsupport, which
the test tools share."""

import os
import sys
import sysconfig

import pytest

from velmora_testsupport import Loop

# The package's own runtime is the process's registered one: velmora.run()
# and the native tests share it. On a GIL build the tests opt in explicitly;
# on a free-threaded build they run as users do, without the opt-in.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
if sys._is_gil_enabled():
    os.environ.setdefault("VELMORA_ALLOW_GIL", "1")


def pytest_sessionfinish(session, exitstatus):
    # A free-threaded run proves nothing once something re-enabled the GIL
    # (an extension module that does not declare itself free-threading safe).
    if FREE_THREADED and sys._is_gil_enabled():
        print("\nthe GIL was enabled during a free-threaded test run", file=sys.stderr)
        session.exitstatus = 1


@pytest.fixture(scope="session")
def rt():
    """The process's registered Runtime (one worker per CPU, context on)."""
    from velmora import _runtime

    return _runtime.get_runtime()


@pytest.fixture
def loop(rt):
    """A running loop for the duration of one test."""
    running = Loop(rt).start()
    yield running
    running.stop()
