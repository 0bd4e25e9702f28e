"""The pytest plugin: a marked async test runs on velmora, failures are
reported as failures, and a hanging test fails with every task's await
chain instead of hanging the suite."""

import importlib.metadata
import os
import subprocess
import sys
import textwrap

import pytest

import velmora
from velmora_testsupport import script_env

TESTS = '''
import pytest, velmora

@pytest.fixture
def greeting():
    return "hello"

async def echo(value):
    await velmora.sleep(0)
    return value

@pytest.mark.velmora
async def test_passes(greeting):
    task = velmora.spawn(echo(greeting))
    assert await task == "hello"

@pytest.mark.velmora
async def test_fails():
    await velmora.sleep(0)
    assert 1 == 2

async def wait_forever():
    await velmora.Event().wait()

@pytest.mark.velmora(timeout=0.5)
async def test_hangs():
    helper = velmora.spawn(wait_forever(), name="helper-task")
    await helper

@pytest.mark.velmora
def test_not_async():
    pass
'''


def _plugin_args():
    # Installed packages register the plugin through their entry point.
    names = {ep.name for ep in importlib.metadata.entry_points(group="pytest11")}
    return [] if "velmora" in names else ["-p", "velmora.testing"]


def test_marked_tests_run_on_velmora_and_a_hang_fails_with_a_task_dump(tmp_path):
    (tmp_path / "test_user.py").write_text(TESTS)
    (tmp_path / "pytest.ini").write_text("[pytest]\nvelmora_threads = 2\n")
    env = script_env(__file__, VELMORA_ALLOW_GIL="1")
    env.pop("PYTEST_ADDOPTS", None)
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rA",
         *_plugin_args(), str(tmp_path)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env)
    out = proc.stdout
    assert "PASSED test_user.py::test_passes" in out, out
    assert "FAILED test_user.py::test_fails" in out and "assert 1 == 2" in out, out
    assert "FAILED test_user.py::test_hangs" in out, out
    assert "still running after 0.5s" in out and "Task 'helper-task' (waiting):" in out, out
    assert "in wait_forever" in out, out
    assert "FAILED test_user.py::test_not_async" in out and "needs an async def test" in out, out
