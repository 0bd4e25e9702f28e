"""Bad input to every public callable of the module: wrong types, negatives,
overflowing and boundary values. Each call raises the documented exception
(with the "while processing '<name>'" note where arguments are converted),
and the object it was called on keeps working afterwards."""

from __future__ import annotations

import socket
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import velmora._velmora as m

OUT_OF_RANGE = "out of range integral type conversion attempted"
U64_OVER = 2**64
LONG_OVER = 2**70


class Index:
    """An integer through __index__ only."""

    def __init__(self, v: int) -> None:
        self.v = v

    def __index__(self) -> int:
        return self.v


class FailingItems:
    """Passes the sequence check; fetching an item raises."""

    def __len__(self) -> int:
        return 2

    def __getitem__(self, i):
        raise KeyError("no item")


class NotBool:
    def __bool__(self) -> bool:
        return True


def is_fault(exc: BaseException) -> bool:
    return type(exc).__name__ == "InternalFault" and not isinstance(exc, Exception)


@dataclass
class Bad:
    id: str
    call: Callable[[Any], Any]          # the failing call, given the target
    exc: type[BaseException]
    note: str | None = None             # parameter named in the note
    match: str | None = None            # text the message must contain

    def check(self, target) -> BaseException:
        with pytest.raises(self.exc) as info:
            self.call(target)
        e = info.value
        if self.note is not None:
            assert f"while processing '{self.note}'" in getattr(e, "__notes__", []), e
        if self.match is not None:
            assert self.match in str(e)
        return e


def runtime(threads=1, threads_blocking=1, timeout=1, context=True, signals=()):
    return m.Runtime(threads, threads_blocking, timeout, context, signals)


# Runtime(...): nothing is built on failure; a valid construction follows.

CTOR = [
    Bad("threads-str", lambda _: runtime(threads="1"), TypeError, "threads"),
    Bad("threads-float", lambda _: runtime(threads=1.0), TypeError, "threads"),
    Bad("threads-float-fraction", lambda _: runtime(threads=1.5), TypeError, "threads"),
    Bad("threads-none", lambda _: runtime(threads=None), TypeError, "threads"),
    Bad("threads-negative", lambda _: runtime(threads=-1), OverflowError, "threads"),
    Bad("threads-2**64", lambda _: runtime(threads=U64_OVER), OverflowError, "threads"),
    Bad("threads-index-negative", lambda _: runtime(threads=Index(-1)), OverflowError,
        "threads"),
    Bad("threads_blocking-str", lambda _: runtime(threads_blocking="1"), TypeError,
        "threads_blocking"),
    Bad("threads_blocking-negative", lambda _: runtime(threads_blocking=-5), OverflowError,
        "threads_blocking"),
    Bad("threads_blocking-minus-one", lambda _: runtime(threads_blocking=-1), OverflowError,
        "threads_blocking"),
    Bad("threads_blocking-2**64", lambda _: runtime(threads_blocking=U64_OVER), OverflowError,
        "threads_blocking"),
    Bad("timeout-float", lambda _: runtime(timeout=0.5), TypeError,
        "threads_blocking_timeout"),
    Bad("timeout-negative", lambda _: runtime(timeout=-1), OverflowError,
        "threads_blocking_timeout"),
    Bad("timeout-2**64", lambda _: runtime(timeout=U64_OVER), OverflowError,
        "threads_blocking_timeout"),
    Bad("context-int", lambda _: runtime(context=1), TypeError, "context"),
    Bad("context-none", lambda _: runtime(context=None), TypeError, "context"),
    Bad("context-truthy", lambda _: runtime(context=NotBool()), TypeError, "context"),
    Bad("signals-str", lambda _: runtime(signals="abc"), TypeError, "signals"),
    Bad("signals-int", lambda _: runtime(signals=5), TypeError, "signals", "Sequence"),
    Bad("signals-set", lambda _: runtime(signals={1, 2}), TypeError, "signals", "Sequence"),
    Bad("signals-256", lambda _: runtime(signals=[1, 256]), OverflowError, "signals",
        OUT_OF_RANGE),
    Bad("signals-negative", lambda _: runtime(signals=[-1]), OverflowError, "signals",
        OUT_OF_RANGE),
    Bad("signals-beyond-long", lambda _: runtime(signals=[LONG_OVER]), OverflowError,
        "signals"),
    Bad("signals-item-str", lambda _: runtime(signals=["2"]), TypeError, "signals"),
    Bad("signals-item-float", lambda _: runtime(signals=(2.0,)), TypeError, "signals"),
    Bad("signals-list-item-float", lambda _: runtime(signals=[1.0]), TypeError, "signals"),
    Bad("signals-items-raise", lambda _: runtime(signals=FailingItems()), KeyError),
    Bad("no-arguments", lambda _: m.Runtime(), TypeError),
    Bad("missing-argument", lambda _: m.Runtime(1, 1, 1, True), TypeError,
        match="signals"),
    Bad("duplicate-argument", lambda _: m.Runtime(1, 1, 1, True, [], threads=1), TypeError),
    Bad("unexpected-keyword", lambda _: m.Runtime(1, 1, 1, True, [], extra=1), TypeError,
        match="extra"),
    Bad("too-many", lambda _: m.Runtime(1, 1, 1, True, [], 1), TypeError),
]


@pytest.mark.parametrize("bad", CTOR, ids=lambda b: b.id)
def test_constructor_refuses(bad):
    bad.check(None)
    assert sorted(runtime(signals=[2, 15])._sigset) == [2, 15]


def test_the_first_conversion_failure_is_the_one_reported():
    with pytest.raises(OverflowError) as info:
        m.Runtime(-1, "x", 1, 1, "abc")
    assert info.value.__notes__ == ["while processing 'threads'"]


@pytest.mark.parametrize("kwargs", [
    dict(threads=0, threads_blocking=0, timeout=0),
    dict(threads=2**64 - 1, threads_blocking=2**64 - 1, timeout=2**64 - 1),
    dict(threads=Index(3), threads_blocking=True, timeout=Index(0)),
    dict(signals=[0, 255, Index(7)]),
    dict(signals=bytearray(range(256))),
])
def test_constructor_boundaries_are_accepted(kwargs):
    rt = runtime(**kwargs)
    assert isinstance(rt._clock, int)


# Runtime methods, on a fresh unregistered runtime (its properties:
# test_runtime_object.py).

def noop():
    pass


METHODS = [
    Bad("spawn_coro-missing", lambda rt: rt._spawn_coro(), TypeError, match="coro"),
    Bad("spawn_coro-two", lambda rt: rt._spawn_coro(1, 2), TypeError),
    Bad("spawn_coro-keyword", lambda rt: rt._spawn_coro(coroutine=1), TypeError),
    Bad("call_soon-missing", lambda rt: rt._call_soon(), TypeError, match="callback"),
    Bad("call_soon-two", lambda rt: rt._call_soon(noop, noop), TypeError),
    Bad("call_soon_deferred-keyword", lambda rt: rt._call_soon_deferred(cb=noop), TypeError),
    Bad("spawn_blocking-missing", lambda rt: rt._spawn_blocking(), TypeError, match="'f'"),
    Bad("spawn_blocking-keywords-only", lambda rt: rt._spawn_blocking(x=1), TypeError,
        match="'f'"),
    Bad("spawn_blocking-f-twice", lambda rt: rt._spawn_blocking(noop, f=noop), TypeError,
        match="'f'"),
    Bad("sig_add-float", lambda rt: rt._sig_add(2.0), TypeError, "sig"),
    Bad("sig_add-str", lambda rt: rt._sig_add("2"), TypeError, "sig"),
    Bad("sig_add-negative", lambda rt: rt._sig_add(-1), OverflowError, "sig", OUT_OF_RANGE),
    Bad("sig_add-256", lambda rt: rt._sig_add(256), OverflowError, "sig", OUT_OF_RANGE),
    Bad("sig_add-beyond-long", lambda rt: rt._sig_add(LONG_OVER), OverflowError, "sig"),
    Bad("sig_add-missing", lambda rt: rt._sig_add(), TypeError),
    Bad("sig_add-keyword", lambda rt: rt._sig_add(signal=2), TypeError),
    Bad("sig_rem-none", lambda rt: rt._sig_rem(None), TypeError, "sig"),
    Bad("sig_rem-256", lambda rt: rt._sig_rem(256), OverflowError, "sig", OUT_OF_RANGE),
    Bad("sig_rem-negative-huge", lambda rt: rt._sig_rem(-LONG_OVER), OverflowError, "sig"),
    Bad("run-argument", lambda rt: rt._run(1), TypeError),
    Bad("run-keyword", lambda rt: rt._run(now=True), TypeError),
]


@pytest.mark.parametrize("bad", METHODS, ids=lambda b: b.id)
def test_runtime_methods_refuse(bad):
    rt = runtime(threads=0, threads_blocking=1)
    event = rt._sig_add(9)
    bad.check(rt)
    # Still usable: the table is intact and work is still accepted.
    assert rt._sig_add(255).is_set() is False
    assert rt._sig_rem(255) is True and rt._sig_rem(9) is True and not event.is_set()
    rt._call_soon(noop)
    assert len(rt._spawn_blocking(noop)) == 3


@pytest.mark.parametrize("sig", [0, 255, Index(255), True])
def test_signal_number_boundaries(sig):
    rt = runtime()
    assert isinstance(rt._sig_add(sig), m.Event)
    assert rt._sig_rem(sig) is True


# Event, Waiter, Result

EVENT = [
    Bad("waiter-negative", lambda e: e.waiter(-1), OverflowError, "timeout"),
    Bad("waiter-float", lambda e: e.waiter(1.5), TypeError, "timeout"),
    Bad("waiter-str", lambda e: e.waiter("1"), TypeError, "timeout"),
    Bad("waiter-2**64", lambda e: e.waiter(U64_OVER), OverflowError, "timeout"),
    Bad("waiter-missing", lambda e: e.waiter(), TypeError, match="timeout"),
    Bad("waiter-keyword", lambda e: e.waiter(t=1), TypeError),
    Bad("set-argument", lambda e: e.set(1), TypeError),
    Bad("clear-argument", lambda e: e.clear(True), TypeError),
    Bad("is_set-argument", lambda e: e.is_set(1), TypeError),
    Bad("new-argument", lambda e: m.Event(1), TypeError),
]


@pytest.mark.parametrize("bad", EVENT, ids=lambda b: b.id)
def test_event_refuses(bad):
    e = m.Event()
    bad.check(e)
    e.set()
    assert e.is_set() and isinstance(e.waiter(0), m.Waiter)
    assert isinstance(e.waiter(2**64 - 1), m.Waiter)


@pytest.mark.parametrize("timeout", [None, 0, 1000, 2**64 - 1, Index(5)])
def test_event_waiter_timeout_boundaries_are_accepted(timeout):
    assert type(m.Event().waiter(timeout=timeout)) is m.Waiter


WAITER = [
    Bad("new-int", lambda w: m.Waiter(1), TypeError, "events", "Event"),
    Bad("new-second-not-event", lambda w: m.Waiter(m.Event(), "x"), TypeError, "events"),
    Bad("new-keyword", lambda w: m.Waiter(events=m.Event()), TypeError),
    Bad("checkpoint-argument", lambda w: m.Waiter.checkpoint(1), TypeError),
    Bad("send-missing", lambda w: w.send(), TypeError),
    Bad("send-two", lambda w: w.send(1, 2), TypeError),
    Bad("abort-argument", lambda w: w.abort(1), TypeError),
]


@pytest.mark.parametrize("bad", WAITER, ids=lambda b: b.id)
def test_waiter_refuses(bad):
    w = m.Waiter(m.Event())
    bad.check(w)
    with pytest.raises(StopIteration) as info:
        w.send(7)
    assert info.value.value == 7
    assert next(w) is w  # still fresh: it yields itself


def test_waiter_subclass_of_event_is_accepted():
    class Sub(m.Event):
        pass

    assert isinstance(m.Waiter(Sub(), m.Event()), m.Waiter)


RESULT = [
    Bad("new-str", lambda r: m.Result("2"), TypeError, "size"),
    Bad("new-negative", lambda r: m.Result(-1), OverflowError, "size"),
    Bad("new-2**64", lambda r: m.Result(U64_OVER), OverflowError, "size"),
    Bad("new-keyword", lambda r: m.Result(length=2), TypeError),
    # The slot array would exceed the largest signed word.
    Bad("new-2**60", lambda r: m.Result(2**60), BaseException, match="capacity overflow"),
    Bad("store-missing", lambda r: r.store(), TypeError),
    Bad("store-index-str", lambda r: r.store(1, "0"), TypeError, "index"),
    Bad("store-index-negative", lambda r: r.store(1, -1), OverflowError, "index"),
    Bad("store-index-2**64", lambda r: r.store(1, U64_OVER), OverflowError, "index"),
    Bad("store-index-out-of-range", lambda r: r.store(1, 2), BaseException,
        match="index out of bounds: the len is 2 but the index is 2"),
    Bad("store-index-huge", lambda r: r.store(1, 2**64 - 1), BaseException,
        match=f"but the index is {2**64 - 1}"),
    Bad("fetch-argument", lambda r: r.fetch(0), TypeError),
]


@pytest.mark.parametrize("bad", RESULT, ids=lambda b: b.id)
def test_result_refuses(bad):
    r = m.Result(2)
    r.store("a", 1)
    e = bad.check(r)
    if bad.exc is BaseException:
        assert is_fault(e)
    assert r.fetch() == [None, "a"]
    r.store("b")
    assert r.fetch() == ["b", "a"]


def test_result_size_zero_store_is_the_fault_naming_length_zero():
    r = m.Result(0)
    with pytest.raises(BaseException, match="the len is 0 but the index is 0") as info:
        r.store(1)
    assert is_fault(info.value) and r.fetch() == []


# Module functions and BlockingTaskCtl


def test_module_functions_refuse(rt):
    with pytest.raises(TypeError):
        m.get_runtime(1)
    with pytest.raises(TypeError):
        m.set_runtime()
    with pytest.raises(TypeError):
        m.set_runtime(rt, rt)
    with pytest.raises(TypeError):
        m.set_runtime(runtime=rt, other=1)
    with pytest.raises(TypeError) as info:
        m.set_runtime(object())
    assert "while processing 'runtime'" in info.value.__notes__
    # GIL detected here, already registered on a free-threaded build; both
    # leave the registry as it was.
    with pytest.raises(RuntimeError):
        m.set_runtime(rt)
    assert m.get_runtime() is rt


def test_blocking_task_ctl_refuses():
    rt = runtime(threads=0, threads_blocking=1)
    ctl, event, result = rt._spawn_blocking(noop)
    with pytest.raises(TypeError):
        ctl.abort(1)
    with pytest.raises(TypeError):
        m.BlockingTaskCtl()
    assert ctl.abort() is None


# ScheduledIO: needs the registered, running runtime.

SCHEDULED_IO_NEW = [
    Bad("fd-str", lambda _: m.ScheduledIO("3"), TypeError, "fd"),
    Bad("fd-float", lambda _: m.ScheduledIO(3.0), TypeError, "fd"),
    Bad("fd-2**31", lambda _: m.ScheduledIO(2**31), OverflowError, "fd", OUT_OF_RANGE),
    Bad("fd-below-int32", lambda _: m.ScheduledIO(-2**31 - 1), OverflowError, "fd"),
    Bad("fd-beyond-long", lambda _: m.ScheduledIO(LONG_OVER), OverflowError, "fd"),
    Bad("fd-negative", lambda _: m.ScheduledIO(-1), RuntimeError, match="(os error 9)"),
    Bad("fd-int32-min", lambda _: m.ScheduledIO(-2**31), RuntimeError, match="(os error 9)"),
    Bad("fd-missing", lambda _: m.ScheduledIO(), TypeError),
    Bad("fd-keyword", lambda _: m.ScheduledIO(fileno=3), TypeError),
]

ARM = [
    Bad("arm_r-negative", lambda io: io._arm_r(-1), OverflowError, "timeout"),
    Bad("arm_r-str", lambda io: io._arm_r("1"), TypeError, "timeout"),
    Bad("arm_w-2**64", lambda io: io._arm_w(U64_OVER), OverflowError, "timeout"),
    Bad("arm_w-float", lambda io: io._arm_w(0.5), TypeError, "timeout"),
    Bad("arm_r-two", lambda io: io._arm_r(1, 2), TypeError),
    Bad("arm_r_cb-missing", lambda io: io._arm_r_cb(), TypeError, match="cb"),
    Bad("arm_w_cb-keyword", lambda io: io._arm_w_cb(callback=noop), TypeError),
    Bad("consume_r-argument", lambda io: io.consume_r(1), TypeError),
    Bad("consume_w-argument", lambda io: io.consume_w(1), TypeError),
    Bad("clear_r-argument", lambda io: io.clear_r(1), TypeError),
    Bad("clear_w-argument", lambda io: io.clear_w(1), TypeError),
    Bad("close-argument", lambda io: io.close(1), TypeError),
]


@pytest.mark.parametrize("bad", SCHEDULED_IO_NEW, ids=lambda b: b.id)
def test_scheduled_io_constructor_refuses(loop, bad):
    bad.check(None)
    a, b = socket.socketpair()
    with a, b:
        io = m.ScheduledIO(a.fileno())
        assert io._arm_r(None) is not None
        io.close()


@pytest.mark.parametrize("bad", ARM, ids=lambda b: b.id)
def test_scheduled_io_methods_refuse_and_arm_nothing(loop, bad):
    a, b = socket.socketpair()
    with a, b:
        io = m.ScheduledIO(a.fileno())
        bad.check(io)
        # Nothing was armed by the failed call, and arming still works.
        assert isinstance(io._arm_r(0), m.Waiter)
        assert io._arm_r_cb(noop) is False
        io.close()
        assert io._arm_r(None) is None and io._arm_w_cb(noop) is True


def test_scheduled_io_refused_descriptors_leave_nothing_registered(loop):
    with open(__file__, "rb") as regular:
        with pytest.raises(RuntimeError, match=r"\(os error 1\)"):
            m.ScheduledIO(regular.fileno())  # epoll refuses regular files
    a, b = socket.socketpair()
    with a, b:
        io = m.ScheduledIO(a.fileno())
        with pytest.raises(RuntimeError, match=r"\(os error 17\)"):
            m.ScheduledIO(a.fileno())  # already registered
        io.close()
        io = m.ScheduledIO(a.fileno())  # the failed attempt left no entry behind
        io.close()


def test_scheduled_io_without_a_running_or_registered_runtime():
    code = textwrap.dedent("""
        import os
        os.environ["VELMORA_ALLOW_GIL"] = "1"
        import velmora._velmora as m
        from velmora import _runtime
        for attempt in range(2):
            try:
                m.ScheduledIO(0)
            except m.RuntimeNotInitializedError as e:
                print("not initialized", e.args)
        rt = _runtime.get_runtime(allow_gil=True)
        for attempt in range(2):
            try:
                m.ScheduledIO(0)
            except BaseException as e:
                print(type(e).__name__, isinstance(e, Exception), e)
        w = m.Waiter.checkpoint()
        print(w.abort(), w.abort())
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "not initialized ()",
        "not initialized ()",
        "InternalFault False runtime is not running",
        "InternalFault False runtime is not running",
        "None None",
    ]
