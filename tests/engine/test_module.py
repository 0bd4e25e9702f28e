"""Module surface: attributes, text signatures (of the package's socket helper
too), exception types and the runtime registry."""

import importlib.util
import subprocess
import sys
import textwrap

import pytest

import velmora._velmora as m
from velmora import _sockio

NAMES = [
    "__version__", "__build_profile__", "get_runtime", "set_runtime", "BlockingTaskCtl",
    "CancelledError", "RuntimeAlreadyInitializedError", "RuntimeNotInitializedError",
    "Event", "Waiter", "Result", "ScheduledIO", "Runtime",
]


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter (fresh registry); returns stdout."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_version_and_profile():
    assert m.__version__ == "0.3.0a1"
    assert m.__build_profile__ == "release"


def test_all_lists_the_thirteen_names_in_order():
    assert m.__all__ == NAMES
    for name in NAMES:
        assert hasattr(m, name)


@pytest.mark.parametrize("cls", ["BlockingTaskCtl", "Event", "Waiter", "Result", "ScheduledIO",
                                 "Runtime"])
def test_classes_report_the_package_module(cls):
    assert getattr(m, cls).__module__ == "velmora._velmora"


SIGNATURES = [
    (m.get_runtime, "()"),
    (m.set_runtime, "(runtime)"),
    (m.Runtime, "(threads, threads_blocking, threads_blocking_timeout, context, signals)"),
    (m.Runtime._sig_add, "($self, sig)"),
    (m.Runtime._sig_rem, "($self, sig)"),
    (m.Event, "()"),
    (m.Event.set, "($self)"),
    (m.Event.clear, "($self)"),
    (m.Event.is_set, "($self)"),
    (m.Event.waiter, "($self, timeout)"),
    (m.Waiter, "(*events)"),
    (m.Waiter.checkpoint, "()"),
    (m.Waiter.send, "($self, value)"),
    (m.Waiter.throw, "($self, value)"),
    (m.Waiter.abort, "($self)"),
    (m.ScheduledIO, "(fd)"),
    (m.ScheduledIO._arm_r, "($self, timeout=None)"),
    (m.ScheduledIO._arm_w, "($self, timeout=None)"),
    (m.ScheduledIO._arm_r_cb, "($self, cb)"),
    (m.ScheduledIO._arm_w_cb, "($self, cb)"),
    (m.ScheduledIO.consume_r, "($self)"),
    (m.ScheduledIO.consume_w, "($self)"),
    (m.ScheduledIO.clear_r, "($self)"),
    (m.ScheduledIO.clear_w, "($self)"),
    (m.ScheduledIO.close, "($self)"),
    (_sockio.recv, "($module, fd, n, /)"),
    (_sockio.send, "($module, fd, data, /)"),
]


@pytest.mark.parametrize("obj, sig", SIGNATURES, ids=lambda x: getattr(x, "__qualname__", None))
def test_text_signatures(obj, sig):
    assert obj.__text_signature__ == sig


@pytest.mark.parametrize("name, base", [
    ("CancelledError", BaseException),
    ("RuntimeAlreadyInitializedError", RuntimeError),
    ("RuntimeNotInitializedError", RuntimeError),
])
def test_exception_types(name, base):
    exc = getattr(m, name)
    assert exc.__bases__ == (base,)
    assert exc.__qualname__ == name
    assert exc.__module__ == "_velmora"
    assert exc.__doc__ == name


def test_cancelled_error_escapes_except_exception():
    with pytest.raises(m.CancelledError):
        try:
            raise m.CancelledError("x")
        except Exception:  # must not catch it
            pytest.fail("CancelledError was caught as an Exception")


def test_fresh_module_object_shares_the_process_values():
    location = importlib.util.spec_from_file_location("_velmora", m.__file__)
    again = importlib.util.module_from_spec(location)
    location.loader.exec_module(again)
    assert again is not m
    assert again.__all__ == NAMES
    for name in NAMES[4:]:
        assert getattr(again, name) is getattr(m, name)


def test_registry_lifecycle():
    out = run_python("""
        import sys
        import velmora._velmora as m
        try:
            m.get_runtime()
        except m.RuntimeNotInitializedError as e:
            assert isinstance(e, RuntimeError) and e.args == ()
        rt = m.Runtime(1, 1, 1, False, [])
        sys._is_gil_enabled = lambda: False
        assert m.set_runtime(runtime=rt) is None
        assert m.get_runtime() is rt
        try:
            m.set_runtime(rt)
        except m.RuntimeAlreadyInitializedError as e:
            assert e.args == ()
        other = m.Runtime(1, 1, 1, False, [])
        try:
            m.set_runtime(other)
        except m.RuntimeAlreadyInitializedError:
            pass
        assert m.get_runtime() is rt
        print("ok")
    """)
    assert out.strip() == "ok"


def test_real_gil_check_refuses_and_leaves_the_object_alone():
    out = run_python("""
        import sys
        import velmora._velmora as m
        rt = m.Runtime(1, 1, 1, False, [])
        before = sys.getrefcount(rt)
        if sys._is_gil_enabled():
            try:
                m.set_runtime(rt)
            except RuntimeError as e:
                assert str(e) == "GIL detected", e
            else:
                raise AssertionError("registered on a GIL build")
            assert sys.getrefcount(rt) == before
            try:
                m.get_runtime()
            except m.RuntimeNotInitializedError:
                pass
            print("refused")
        else:
            m.set_runtime(rt)
            print("registered")
    """)
    expected = "refused" if sys._is_gil_enabled() else "registered"
    assert out.strip() == expected


@pytest.mark.parametrize("patch, exc", [
    ("del sys._is_gil_enabled", AttributeError),
    ("sys._is_gil_enabled = lambda: 1/0", ZeroDivisionError),
    ("sys._is_gil_enabled = lambda: 0", TypeError),
    ("sys._is_gil_enabled = lambda: None", TypeError),
])
def test_gil_check_failures_propagate(patch, exc):
    out = run_python(f"""
        import sys
        import velmora._velmora as m
        rt = m.Runtime(1, 1, 1, False, [])
        {patch}
        try:
            m.set_runtime(rt)
        except BaseException as e:
            print(type(e).__name__)
        try:
            m.get_runtime()
        except m.RuntimeNotInitializedError:
            print("empty")
    """)
    assert out.split() == [exc.__name__, "empty"]


@pytest.mark.parametrize("call", [
    "m.set_runtime()",
    "m.set_runtime(rt, rt)",
    "m.set_runtime(rt, runtime=rt)",
    "m.set_runtime(rt=rt)",
    "m.set_runtime(object())",
    "m.get_runtime(1)",
])
def test_argument_errors(call):
    out = run_python(f"""
        import sys
        import velmora._velmora as m
        rt = m.Runtime(1, 1, 1, False, [])
        sys._is_gil_enabled = lambda: False
        try:
            {call}
        except TypeError as e:
            print("TypeError", getattr(e, "__notes__", []))
        try:
            m.get_runtime()
        except m.RuntimeNotInitializedError:
            print("empty")
    """)
    assert out.splitlines()[-1] == "empty"
    assert out.startswith("TypeError")
    if call == "m.set_runtime(object())":
        assert "while processing 'runtime'" in out


def test_concurrent_set_runtime_has_exactly_one_winner():
    out = run_python("""
        import sys, threading
        import velmora._velmora as m
        sys._is_gil_enabled = lambda: False
        runtimes = [m.Runtime(1, 1, 1, False, []) for _ in range(32)]
        barrier = threading.Barrier(len(runtimes))
        wins, losses = [], []
        def attempt(rt):
            barrier.wait()
            try:
                m.set_runtime(rt)
                wins.append(rt)
            except m.RuntimeAlreadyInitializedError:
                losses.append(rt)
        threads = [threading.Thread(target=attempt, args=(rt,)) for rt in runtimes]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(wins) == 1 and len(losses) == 31, (len(wins), len(losses))
        assert m.get_runtime() is wins[0]
        print("ok")
    """)
    assert out.strip() == "ok"
