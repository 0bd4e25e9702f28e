"""Real POSIX signals end to end: the interpreter's wakeup fd writes each
signal's number into the runtime's signal socket, the run loop sets the
registered Event, and a signal that interrupts the loop's own wait without
dispatching anything ends `_run`."""

import os
import signal
import threading

import pytest

import velmora._velmora as m
from velmora_testsupport import Loop, fresh_signal_pair, run_until, spawn_and_wait

USR1, USR2 = signal.SIGUSR1, signal.SIGUSR2


@pytest.fixture
def signals(rt):
    """A running loop whose signal socket receives USR1/USR2 numbers.
    Handlers, the wakeup fd and the table are restored afterwards."""
    loop = Loop(rt).start()
    old_handlers = {s: signal.signal(s, lambda *a: None) for s in (USR1, USR2)}
    old_fd = signal.set_wakeup_fd(rt._ssock_w.fd, warn_on_full_buffer=False)
    try:
        yield loop
    finally:
        # Before the loop closes the socket: the fd number may be reused.
        signal.set_wakeup_fd(old_fd)
        for s, h in old_handlers.items():
            signal.signal(s, h)
        rt._sig_listening = False
        rt._sig_rem(USR1)
        rt._sig_rem(USR2)
        loop.stop()


def round_trip(rt):
    spawn_and_wait(rt, m.Event().waiter(0))


def interrupt_loop_thread(loop, sig):
    """Signals the loop thread until its `_run` returns (a signal caught
    while the loop is busy rather than waiting does not interrupt a wait)."""
    for _ in range(20):
        signal.pthread_kill(loop.thread.ident, sig)
        loop.thread.join(0.5)
        if not loop.thread.is_alive():
            return
    pytest.fail("_run did not return")


@pytest.mark.parametrize("target", ["process", "main", "loop"])
def test_registered_signal_sets_its_event_while_listening(rt, signals, target):
    event = rt._sig_add(USR1)
    rt._sig_listening = True
    if target == "process":
        os.kill(os.getpid(), USR1)
    elif target == "main":
        signal.pthread_kill(threading.main_thread().ident, USR1)
    else:
        signal.pthread_kill(signals.thread.ident, USR1)  # dispatched: the loop goes on
    run_until(event.is_set)
    round_trip(rt)
    assert signals.thread.is_alive()


def test_replaced_event_is_not_set_by_a_real_signal(rt, signals):
    old = rt._sig_add(USR1)
    new = rt._sig_add(USR1)
    rt._sig_listening = True
    signal.pthread_kill(threading.main_thread().ident, USR1)
    run_until(new.is_set)
    round_trip(rt)
    assert not old.is_set()


def test_nothing_is_set_while_not_listening(rt, signals):
    event = rt._sig_add(USR1)
    for _ in range(5):
        signal.pthread_kill(threading.main_thread().ident, USR1)
    round_trip(rt)
    assert not event.is_set()
    assert signals.thread.is_alive()


def test_unregistered_signal_on_the_loop_thread_ends_run(rt, signals):
    rt._sig_add(USR1)
    rt._sig_listening = True
    interrupt_loop_thread(signals, USR2)
    assert signals.error is None


def test_registered_signal_ends_run_when_not_listening(rt, signals):
    event = rt._sig_add(USR1)
    interrupt_loop_thread(signals, USR1)
    assert signals.error is None and not event.is_set()


def test_a_dispatch_lets_only_the_next_interrupted_wait_pass(rt, signals):
    event = rt._sig_add(USR1)
    rt._sig_listening = True
    signal.pthread_kill(signals.thread.ident, USR1)
    run_until(event.is_set)
    round_trip(rt)
    assert signals.thread.is_alive()
    interrupt_loop_thread(signals, USR2)  # nothing dispatched since: the end
    assert signals.error is None


@pytest.mark.parametrize("before", [4096, 3 * 4096 + 100])
def test_bytes_beyond_one_batch_are_drained_in_the_same_event(rt, before):
    """Signal bytes that arrived in one edge are all drained, batch by batch:
    a registered signal queued behind `before` bytes without an entry has its
    Event set without waiting for yet another byte. The bytes are written
    before `_run` starts, so they reach it as one edge."""
    event = rt._sig_add(10)
    rt._sig_rem(200)
    rt._sig_listening = True
    os.write(fresh_signal_pair(rt)[1], bytes([200]) * before + bytes([10]))
    rt._stopping = False
    thread = threading.Thread(target=rt._run, daemon=True)
    thread.start()
    try:
        run_until(event.is_set, timeout=5)
    finally:
        rt._stopping = True
        thread.join(10)
        rt._stopping = False
        rt._sig_listening = False
        rt._sig_rem(10)
    assert not thread.is_alive()
