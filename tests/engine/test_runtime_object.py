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


def test_keyword_construction_and_text_signature():
    rt = m.Runtime(threads=0, threads_blocking=0, threads_blocking_timeout=0, context=False,
                   signals=b"")
    assert rt._context is False and rt._sigset == []
    assert m.Runtime.__text_signature__ == (
        "(threads, threads_blocking, threads_blocking_timeout, context, signals)")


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


class ExplodingSequence:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise KeyError("boom")


def test_failing_length_query_is_only_a_hint():
    assert sorted(m.Runtime(1, 1, 1, True, BadLength([3, 4]))._sigset) == [3, 4]


@pytest.mark.parametrize("kwargs, exc, param", [
    (dict(threads=-1), OverflowError, "threads"),
    (dict(threads=2**64), OverflowError, "threads"),
    (dict(threads=1.5), TypeError, "threads"),
    (dict(threads="1"), TypeError, "threads"),
    (dict(threads_blocking=-1), OverflowError, "threads_blocking"),
    (dict(timeout=-1), OverflowError, "threads_blocking_timeout"),
    (dict(timeout=2**64), OverflowError, "threads_blocking_timeout"),
    (dict(context=1), TypeError, "context"),
    (dict(context=None), TypeError, "context"),
    (dict(signals="abc"), TypeError, "signals"),
    (dict(signals=5), TypeError, "signals"),
    (dict(signals=[256]), OverflowError, "signals"),
    (dict(signals=[-1]), OverflowError, "signals"),
    (dict(signals=[2**70]), OverflowError, "signals"),
    (dict(signals=[1.0]), TypeError, "signals"),
])
def test_construction_errors_carry_the_parameter_note(kwargs, exc, param):
    with pytest.raises(exc) as info:
        make(**kwargs)
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_signal_item_out_of_range_message():
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        make(signals=[256])


def test_iteration_error_propagates():
    with pytest.raises(KeyError):
        make(signals=ExplodingSequence())


def test_first_conversion_failure_wins():
    with pytest.raises(OverflowError) as info:
        m.Runtime(-1, "x", 1, 1, "abc")
    assert info.value.__notes__ == ["while processing 'threads'"]


@pytest.mark.parametrize("args", [(), (1, 1, 1, True), (1, 1, 1, True, [], 6)])
def test_wrong_arity(args):
    with pytest.raises(TypeError):
        m.Runtime(*args)


def test_unexpected_and_duplicate_keywords():
    with pytest.raises(TypeError):
        m.Runtime(1, 1, 1, True, [], extra=1)
    with pytest.raises(TypeError):
        m.Runtime(1, 1, 1, True, [], threads=1)


@pytest.mark.parametrize("name", ["_closed", "_stopping", "_sig_listening"])
def test_flag_properties(name):
    rt = make()
    setattr(rt, name, True)
    assert getattr(rt, name) is True
    setattr(rt, name, False)
    assert getattr(rt, name) is False
    with pytest.raises(TypeError) as info:
        setattr(rt, name, 1)
    assert info.value.__notes__ == ["while processing 'val'"]
    assert getattr(rt, name) is False
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(rt, name)


@pytest.mark.parametrize("name", ["_sig_wfd", "_ssock_r", "_ssock_w"])
def test_object_slots(name):
    rt = make()
    value = object()
    setattr(rt, name, value)
    assert getattr(rt, name) is value
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(rt, name)


@pytest.mark.parametrize("name", ["_clock", "_context", "_sigset"])
def test_read_only_properties(name):
    rt = make()
    with pytest.raises(AttributeError):
        setattr(rt, name, 1)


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
