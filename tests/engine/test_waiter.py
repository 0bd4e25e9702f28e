"""Waiter: the await protocol, waits on events, checkpoints and abort."""

import gc
import subprocess
import sys
import textwrap
import threading
import time
import types
import weakref

import pytest

import velmora._velmora as m
from velmora_testsupport import run_until, script_env, spawn_and_wait
from wait_helpers import Flag, running, suspend


def quiet(seconds=0.1):
    """Gives a wrongly queued resumption time to show up."""
    time.sleep(seconds)


# The protocol, driven by hand.


def test_await_returns_the_waiter_and_next_yields_it_until_taken():
    w = m.Waiter()
    assert w.__await__() is w
    assert next(w) is w
    assert next(w) is w


def test_driving_an_await_by_hand():
    w = m.Waiter(m.Event())

    async def f():
        return await w

    coro = f()
    assert coro.send(None) is w
    assert coro.send(None) is w  # still not taken by a runtime step
    with pytest.raises(StopIteration) as info:
        coro.send([None])  # a non-None value goes through Waiter.send
    assert info.value.value == [None]

    coro = f()
    coro.send(None)
    err = ValueError("x")
    with pytest.raises(ValueError) as info:
        coro.throw(err)
    assert info.value is err


@pytest.mark.parametrize("value, expected", [
    (5, 5), (None, None), ([None, None], [None, None]), ((1, 2), 1), ((), None),
])
def test_send_raises_stop_iteration_with_the_value(value, expected):
    with pytest.raises(StopIteration) as info:
        m.Waiter().send(value)
    assert info.value.value == expected


_THROWN = ValueError("x")
_NOT_AN_EXCEPTION = "^exceptions must derive from BaseException$"


@pytest.mark.parametrize("args, raised, match", [
    ((_THROWN,), ValueError, "^x$"),  # an instance, unchanged (checked below)
    ((KeyError,), KeyError, None),  # a class: raised without arguments
    ((5,), TypeError, _NOT_AN_EXCEPTION),
    (("x",), TypeError, _NOT_AN_EXCEPTION),
    ((int,), TypeError, _NOT_AN_EXCEPTION),
    ((None,), TypeError, _NOT_AN_EXCEPTION),
    ((), TypeError, None),  # the value is required
], ids=["instance", "class", "int", "str", "non-exception-class", "None", "missing"])
def test_throw_raises_and_leaves_the_waiter_fresh(args, raised, match):
    w = m.Waiter(m.Event())
    with pytest.raises(raised, match=match) as info:
        w.throw(*args)
    if args and args[0] is _THROWN:
        assert info.value is _THROWN
    if args == (KeyError,):
        assert info.value.args == ()
    with pytest.raises(StopIteration) as stop:
        w.send(7)
    assert stop.value.value == 7
    assert next(w) is w  # still fresh: it yields itself


def test_constructor_accepts_events_only():
    e = m.Event()
    m.Waiter()
    m.Waiter(e, e, m.Event())
    with pytest.raises(TypeError) as info:
        m.Waiter(e, 1)
    assert "Event" in str(info.value)
    assert "while processing 'events'" in info.value.__notes__
    with pytest.raises(TypeError):
        m.Waiter(events=e)


def test_checkpoint_is_a_static_constructor():
    c = m.Waiter.checkpoint()
    assert type(c) is m.Waiter and next(c) is c
    assert type(m.Waiter().checkpoint()) is m.Waiter
    with pytest.raises(TypeError):
        m.Waiter.checkpoint(1)


def test_abort_of_an_unused_waiter_does_nothing():
    w = m.Waiter.checkpoint()
    assert w.abort() is None
    assert w.abort() is None


# Waits on a running loop.


@pytest.mark.parametrize("make", [m.Waiter, m.Waiter.checkpoint])
def test_checkpoint_resumes_at_once_and_a_taken_waiter_completes_at_once(loop, make):
    w = make()

    async def f():
        first = await w
        second = await w  # taken: completes without suspending
        return first, second

    assert spawn_and_wait(loop.rt, f()) == (None, None)
    with pytest.raises(StopIteration):
        next(w)


@pytest.mark.parametrize("order", [(0, 1), (1, 0)])
def test_multi_wait_resumes_after_every_event(loop, order):
    events = [m.Event(), m.Event()]
    result = []

    async def f():
        result.append(await m.Waiter(*events))

    loop.rt._spawn_coro(f())
    quiet()
    events[order[0]].set()
    quiet()
    assert result == []
    events[order[1]].set()
    run_until(lambda: result == [[None, None]])


def test_multi_wait_on_one_event_twice(loop):
    e = m.Event()
    result = []

    async def f():
        result.append(await m.Waiter(e, e))

    loop.rt._spawn_coro(f())
    quiet()
    assert result == []
    e.set()
    run_until(lambda: result == [[None, None]])


def test_multi_wait_with_some_events_already_set(loop):
    a, b, c = m.Event(), m.Event(), m.Event()
    a.set()
    c.set()
    result = []

    async def f():
        result.append(await m.Waiter(a, b, c))

    loop.rt._spawn_coro(f())
    quiet()
    assert result == []
    a.clear()  # a has already counted for the wait
    b.set()
    run_until(lambda: result == [[None, None, None]])


def test_abort_during_a_wait(loop):
    c = m.Waiter.checkpoint()
    e, final = m.Event(), m.Event()
    got = []
    waiting = Flag()

    async def f():
        await c
        try:
            waiting.set()
            await suspend(e.waiter(None))
        except m.CancelledError as exc:
            got.append(exc)
        # The aborted checkpoint no longer owns anything after a new one.
        await m.Waiter.checkpoint()
        got.append(await suspend(final.waiter(None)))

    loop.rt._spawn_coro(f())
    waiting.wait()
    quiet(0.05)
    assert c.abort() is None
    run_until(lambda: len(got) == 1)
    assert type(got[0]) is m.CancelledError
    assert got[0].args == ("Execution aborted",)
    assert c.abort() is None  # second abort: nothing
    e.set()  # the aborted wait is over: no second resumption
    quiet()
    assert len(got) == 1
    final.set()
    run_until(lambda: len(got) == 2)
    assert got[1] is None


def test_abort_before_the_checkpoint_is_awaited(loop):
    c = m.Waiter.checkpoint()
    c.abort()

    async def f():
        try:
            await c
        except m.CancelledError as exc:
            return exc.args

    assert spawn_and_wait(loop.rt, f()) == ("Execution aborted",)


def test_abort_while_running_fails_the_next_event_wait_at_once(loop):
    c = m.Waiter.checkpoint()
    awaited, aborted = Flag(), Flag()
    e = m.Event()
    log = []

    async def f():
        await c
        awaited.set()
        aborted.wait()  # runs on, on its worker, while c is aborted
        try:
            await e.waiter(None)
            log.append("resumed")
        except m.CancelledError as exc:
            log.append(exc.args)
        finally:
            log.append("finally")

    loop.rt._spawn_coro(f())
    awaited.wait()
    c.abort()  # finds the checkpoint's wait already resumed: throws nothing
    aborted.set()
    run_until(lambda: "finally" in log)
    assert log == [("Execution aborted",), "finally"]


def test_abort_of_a_waiter_that_owns_nothing_only_sets_its_flag(loop):
    e = m.Event()
    w = e.waiter(None)
    result = []

    async def f():
        result.append(await w)

    loop.rt._spawn_coro(f())
    quiet()
    w.abort()
    quiet()
    assert result == []
    e.set()
    run_until(lambda: result == [None])


@pytest.mark.parametrize("make", [
    m.Waiter.checkpoint,
    lambda: m.Waiter(),
    lambda: _set_event().waiter(None),
])
def test_yielding_a_taken_waiter_throws_runtime_error(loop, make):
    w = make()

    @types.coroutine
    def twice():
        yield w
        try:
            yield w
        except RuntimeError as exc:
            return str(exc)

    async def f():
        return await twice()

    assert spawn_and_wait(loop.rt, f()) == "Waiter already registered"


def _set_event():
    e = m.Event()
    e.set()
    return e


@pytest.mark.parametrize("ending", ["return", "raise"])
def test_a_finished_coroutine_leaves_nothing_alive(loop, ending, capfd):
    """A checkpoint and its last wait refer to each other through native
    records the collector cannot see; finishing the coroutine breaks that."""
    e = m.Event()
    e.set()
    done = Flag()

    async def f():
        c = m.Waiter.checkpoint()
        try:
            await c
            await e.waiter(None)
            await m.Waiter(e, e)
        finally:
            done.set()
        if ending == "raise":
            raise ValueError("ends with an error")

    coro = f()
    ref = weakref.ref(coro)
    loop.rt._spawn_coro(coro)
    del coro
    done.wait()

    def dead():
        gc.collect()
        return ref() is None

    run_until(dead, timeout=5)
    capfd.readouterr()


@pytest.mark.parametrize("registered", ["none", "another-not-running"])
def test_abort_is_delivered_on_the_coroutines_own_runtime(registered):
    """The abort's CancelledError step runs on the runtime the coroutine waits
    on, whatever the registry holds: nothing, or a runtime that never runs."""
    code = """
        import sys, threading, time
        import velmora._velmora as m
        from velmora import _runtime
        from velmora_testsupport import Loop, run_until
        if %r == "another-not-running":
            _runtime._register(m.Runtime(1, 1, 1, True, []), allow_gil=True)
        rt = m.Runtime(1, 1, 1, True, [])
        loop = Loop(rt).start()
        c, e = m.Waiter.checkpoint(), m.Event()
        waiting, seen = threading.Event(), []
        async def f():
            await c
            waiting.set()
            try:
                await e.waiter(None)
                seen.append("resumed")
            except BaseException as exc:
                seen.append(type(exc).__name__)
        rt._spawn_coro(f())
        assert waiting.wait(5)
        assert c.abort() is None
        run_until(lambda: seen)
        assert c.abort() is None
        e.set()  # the aborted wait is over: no second resumption
        time.sleep(0.1)
        print(seen)
        loop.stop()
    """ % (registered,)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60, env=script_env(__file__))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["['CancelledError']"]
