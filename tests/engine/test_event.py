"""Event: its flag, its arguments, and the coroutines it resumes."""

import threading

import pytest

import velmora._velmora as m
from velmora_testsupport import run_until, spawn_and_wait
from wait_helpers import Flag, running


def test_flag_follows_set_and_clear():
    e = m.Event()
    assert e.is_set() is False
    assert e.set() is None
    assert e.is_set() is True
    e.set()  # already set: nothing changes
    assert e.is_set() is True
    assert e.clear() is None
    assert e.is_set() is False
    e.clear()  # already clear
    assert e.is_set() is False


def test_constructor_takes_no_arguments_but_subclasses_may():
    with pytest.raises(TypeError):
        m.Event(1)

    class Named(m.Event):
        def __init__(self, name):
            self.name = name

    e = Named("x")
    assert e.name == "x" and not e.is_set()
    e.set()
    assert e.is_set()
    m.Waiter(e)  # a subclass instance is an Event


def test_concurrent_sets_and_clears_leave_a_consistent_flag():
    """Many threads toggling one Event: the flag always ends as the last
    operation left it and nothing deadlocks."""
    e = m.Event()
    barrier = threading.Barrier(8)

    def toggle(i):
        barrier.wait()
        for _ in range(5000):
            if i % 2:
                e.set()
            else:
                e.clear()
            e.is_set()

    threads = [threading.Thread(target=toggle, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    e.set()
    assert e.is_set()
    e.clear()
    assert not e.is_set()


# With a running loop.


def test_set_resumes_a_waiting_coroutine_with_none(loop):
    e = m.Event()
    started = threading.Event()
    result = []

    async def waiter():
        started.set()
        result.append(await e.waiter(None))

    loop.rt._spawn_coro(waiter())
    assert started.wait(5)
    e.set()
    run_until(lambda: result == [None])
    e.clear()  # the wait is over: a clear changes nothing for it
    e.set()
    assert result == [None]


def test_already_set_event_resumes_at_once(loop):
    e = m.Event()
    e.set()

    async def waiter():
        return await e.waiter(None)

    assert spawn_and_wait(loop.rt, waiter()) is None
    assert e.is_set()


def test_one_set_resumes_every_waiter_in_registration_order():
    # One worker: the first steps run, and register, in spawn order, and the
    # resumptions queued by one set run in the order they were queued.
    n = 20
    e = m.Event()
    order = []
    all_registered = Flag()

    async def waiter(i):
        await e.waiter(None)
        order.append(i)

    async def last():
        all_registered.set()

    with running(threads=1) as rt:
        for i in range(n):
            rt._spawn_coro(waiter(i))
        rt._spawn_coro(last())
        all_registered.wait()
        e.set()
        run_until(lambda: len(order) == n)
    assert order == list(range(n))
