"""Timed waits: deadlines on the runtime clock, fired by the run loop."""

import time

import pytest

import velmora._velmora as m
from velmora_testsupport import Loop, run_until
from wait_helpers import Flag, running, suspend


@pytest.mark.parametrize("timeout", [0, 1, 999, 1000, 1001, 20000])
def test_timeout_resumes_with_none_never_before_the_deadline(timeout):
    got = []

    async def f(rt):
        before = rt._clock
        value = await m.Event().waiter(timeout)
        got.append((value, rt._clock - before))

    with running() as rt:
        rt._spawn_coro(f(rt))
        run_until(lambda: got)
    value, waited = got[0]
    assert value is None
    assert waited >= timeout


def test_zero_timeouts_on_an_idle_loop_all_fire():
    # The loop sleeps without a timeout; each push wakes it to look again.
    n = 200
    done = []

    async def f():
        done.append(await m.Event().waiter(0))

    with running() as rt:
        for _ in range(n):
            rt._spawn_coro(f())
        run_until(lambda: len(done) == n)
    assert done == [None] * n


@pytest.mark.parametrize("timeout, set_event", [
    (1000, "after-the-timeout"),  # the timer resumes it; the set comes later
    (30_000, "while-waiting"),  # the set resumes it; the timer fires later
    (1000, "before-the-wait"),  # already set: resumes at once; the timer fires later
])
def test_a_timed_wait_resumes_once_whichever_comes_second(timeout, set_event):
    e, final = m.Event(), m.Event()
    if set_event == "before-the-wait":
        e.set()
    got = []
    waiting = Flag()

    async def f():
        waiting.set()
        got.append(await suspend(e.waiter(timeout)))
        got.append(await suspend(final.waiter(None)))

    with running() as rt:
        rt._spawn_coro(f())
        waiting.wait()
        if set_event == "while-waiting":
            e.set()
        run_until(lambda: got == [None])
        if set_event == "after-the-timeout":
            e.set()
        time.sleep(0.1)  # well past the deadline: room for a second resumption
        assert got == [None]
        final.set()
        run_until(lambda: got == [None, None])


def test_huge_timeout_does_not_block_shorter_ones():
    got = []

    async def forever():
        await m.Event().waiter(2**64 - 1)
        got.append("forever")

    async def short():
        got.append(await m.Event().waiter(2000))

    with running() as rt:
        rt._spawn_coro(forever())
        time.sleep(0.05)
        rt._spawn_coro(short())
        run_until(lambda: got == [None])


def test_timers_left_when_run_returns_fire_on_the_next_run():
    rt = m.Runtime(1, 1, 1, True, [])
    got = []
    waiting = Flag()

    async def f():
        waiting.set()
        got.append(await m.Event().waiter(100_000))

    loop = Loop(rt).start()
    rt._spawn_coro(f())
    waiting.wait()
    time.sleep(0.01)  # let the step push its timer
    loop.stop()
    assert got == []
    time.sleep(0.15)  # the deadline passes while no loop runs
    assert got == []
    loop = Loop(rt).start()
    try:
        run_until(lambda: got == [None])
    finally:
        loop.stop()


def test_many_timers_with_mixed_deadlines_each_fire_once():
    n = 500
    got = [0] * n
    final = m.Event()
    reached = []

    async def f(i):
        await suspend(m.Event().waiter((i * 37) % 5000))
        got[i] += 1
        await suspend(final.waiter(None))
        reached.append(i)

    with running() as rt:
        for i in range(n):
            rt._spawn_coro(f(i))
        run_until(lambda: sum(got) == n)
        time.sleep(0.05)
        assert got == [1] * n
        final.set()
        run_until(lambda: len(reached) == n)
