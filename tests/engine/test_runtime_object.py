"""The Runtime object: construction, properties and teardown."""

import gc
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

import velmora._velmora as m


def make(threads=4, threads_blocking=8, timeout=30, context=True, signals=[2, 15]):
    return m.Runtime(threads, threads_blocking, timeout, context, signals)


def test_defaults_of_a_fresh_runtime():
    rt = m.Runtime(4, 8, 30, True, [2, 15])
    assert rt._context is True
    assert sorted(rt._sigset) == [2, 15]
    assert (rt._closed, rt._stopping, rt._sig_listening) == (False, False, False)
    assert (rt._sig_wfd, rt._ssock_r, rt._ssock_w) == (None, None, None)


def test_keyword_construction():
    rt = m.Runtime(threads=0, threads_blocking=0, threads_blocking_timeout=0, context=False,
                   signals=b"")
    assert rt._context is False and rt._sigset == []


@pytest.mark.parametrize("signals, expected", [
    (b"\x02\x0f", [2, 15]),
    (bytearray(b"\x02\x0f"), [2, 15]),
    ([2, 15], [2, 15]),
    ((15, 2), [2, 15]),
    ([2, 2, 2], [2]),
    ([], []),
    (range(3), [0, 1, 2]),
    ([0, 255], [0, 255]),
])
def test_signal_conversions(signals, expected):
    assert sorted(m.Runtime(1, 1, 1, True, signals)._sigset) == expected


class BadLength(list):
    def __len__(self):
        raise ValueError("no length")


def test_failing_length_query_is_only_a_hint():
    assert sorted(m.Runtime(1, 1, 1, True, BadLength([3, 4]))._sigset) == [3, 4]


FLAGS = ["_closed", "_stopping", "_sig_listening"]
SLOTS = ["_sig_wfd", "_ssock_r", "_ssock_w"]


class NotBool:
    def __bool__(self):
        return True


@pytest.mark.parametrize("name", FLAGS)
@pytest.mark.parametrize("value", [1, 0, None, "True", NotBool()], ids=repr)
def test_flags_take_bools_only_and_keep_their_value(name, value):
    rt = make()
    for kept in (True, False):
        setattr(rt, name, kept)
        assert getattr(rt, name) is kept
        with pytest.raises(TypeError) as info:
            setattr(rt, name, value)
        assert info.value.__notes__ == ["while processing 'val'"]
        assert getattr(rt, name) is kept


@pytest.mark.parametrize("name", FLAGS + SLOTS)
def test_writable_properties_store_and_have_no_deleter(name):
    rt = make()
    value = False if name in FLAGS else object()
    setattr(rt, name, value)
    assert getattr(rt, name) is value
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(rt, name)
    assert getattr(rt, name) is value
    if name in SLOTS:  # any object, a bool too
        setattr(rt, name, False)
        assert getattr(rt, name) is False


@pytest.mark.parametrize("name", ["_clock", "_context", "_sigset"])
def test_read_only_properties(name):
    rt = make()
    before = getattr(rt, name)
    with pytest.raises(AttributeError):
        setattr(rt, name, 1)
    if name != "_clock":  # the clock moves on
        assert getattr(rt, name) == before


def test_clock_counts_microseconds_and_never_decreases():
    rt = make()
    first = rt._clock
    assert 0 <= first < 1_000_000
    time.sleep(0.05)
    second = rt._clock
    assert 40_000 <= second - first < 5_000_000
    readings = [rt._clock for _ in range(1000)]
    assert readings == sorted(readings)


def test_setting_stopping_without_a_loop_only_stores():
    rt = make()
    rt._stopping = True
    assert rt._stopping is True


def test_runtimes_are_independent():
    a, b = make(signals=[1]), make(signals=[2])
    a._closed = True
    a._ssock_r = "a"
    assert b._closed is False and b._ssock_r is None
    assert a._sigset == [1] and b._sigset == [2]


class Token:
    pass


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_teardown_releases_slots_and_queued_work():
    rt = make()
    held = Token()
    rt._ssock_r = held
    rt._sig_wfd = held

    async def never_run():
        pass

    coro = never_run()
    coro_ref = weakref.ref(coro)
    rt._spawn_coro(coro)  # queued: no loop runs this runtime
    callback = Token()
    rt._call_soon_deferred(callback)
    refs = [weakref.ref(held), weakref.ref(callback)]
    del held, coro, callback, rt
    gc.collect()
    assert coro_ref() is None
    assert all(r() is None for r in refs)


def test_replacing_a_slot_releases_the_previous_object():
    rt = make()
    first = Token()
    rt._ssock_w = first
    ref = weakref.ref(first)
    del first
    rt._ssock_w = None
    assert ref() is None


def test_construction_starts_no_thread():
    """Until `_run`, a Runtime is only a record: constructing several and
    using their tables starts no native thread. In a subprocess, where no
    earlier test has started one."""
    code = """
        import os
        import velmora._velmora as m
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        runtimes = [m.Runtime(2, 2, 1, False, [2]) for _ in range(3)]
        for i, rt in enumerate(runtimes):
            rt._sig_add(i)
        print(threads() - before)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "0\n"
