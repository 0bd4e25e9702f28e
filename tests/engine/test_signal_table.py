"""The signal table: _sig_add/_sig_rem, their conversions, and how the run
loop dispatches the bytes of the signal socket through it. Bytes are written
into the socket directly, exactly as the Python layer's handlers do."""

import os
import random

import pytest

import velmora._velmora as m
from velmora_testsupport import Loop, in_background, run_threads, run_until, spawn_and_wait


@pytest.fixture
def listening(rt, loop):
    rt._sig_listening = True
    yield loop
    rt._sig_listening = False


def deliver(rt, *numbers):
    os.write(rt._ssock_w.fd, bytes(numbers))


def loop_round_trip(rt):
    """Returns once the loop has finished every iteration that could have
    drained bytes written before the call: a timer fires only after them."""
    spawn_and_wait(rt, m.Event().waiter(0))


@pytest.fixture
def clean_table(rt):
    yield
    for n in range(256):
        rt._sig_rem(n)


def test_add_returns_a_fresh_unset_event_and_rem_reports_presence(rt, clean_table):
    e = rt._sig_add(2)
    assert type(e) is m.Event and not e.is_set()
    assert rt._sig_rem(2) is True
    assert rt._sig_rem(2) is False
    assert rt._sig_rem(5) is False
    assert rt._sig_add(sig=200) is not rt._sig_add(200)
    assert 200 not in rt._sigset  # any number may be registered


@pytest.mark.parametrize("value", [0, 255, True])
def test_accepted_numbers(rt, clean_table, value):
    rt._sig_add(value)
    assert rt._sig_rem(int(value)) is True


@pytest.mark.parametrize("value, exc, message", [
    (256, OverflowError, "out of range integral type conversion attempted"),
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (2**70, OverflowError, None),
    (2.0, TypeError, None),
    ("2", TypeError, None),
    (None, TypeError, None),
])
@pytest.mark.parametrize("method", ["_sig_add", "_sig_rem"])
def test_conversion_errors_carry_the_parameter_note(rt, clean_table, method, value, exc, message):
    with pytest.raises(exc) as info:
        getattr(rt, method)(value)
    assert info.value.__notes__ == ["while processing 'sig'"]
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"signal": 1}),
                                          ((1,), {"sig": 1})])
def test_argument_binding_errors(rt, args, kwargs):
    with pytest.raises(TypeError):
        rt._sig_add(*args, **kwargs)
    with pytest.raises(TypeError):
        rt._sig_rem(*args, **kwargs)


def test_replacing_registration_leaves_the_old_event_alone(rt, clean_table, listening):
    e1 = rt._sig_add(10)
    e2 = rt._sig_add(10)
    assert e1 is not e2
    deliver(rt, 10, 10, 10)
    run_until(e2.is_set)
    loop_round_trip(rt)
    assert not e1.is_set()
    e1.set()  # still a working Event
    assert e1.is_set()


def test_removed_and_unknown_numbers_are_discarded(rt, clean_table, listening):
    gone = rt._sig_add(11)
    rt._sig_rem(11)
    kept = rt._sig_add(12)
    deliver(rt, 11, 13, 12)
    run_until(kept.is_set)
    loop_round_trip(rt)
    assert not gone.is_set()


def test_nothing_is_set_while_not_listening(rt, clean_table, loop):
    e = rt._sig_add(14)
    deliver(rt, 14)
    loop_round_trip(rt)
    assert not e.is_set()
    rt._sig_listening = True  # later bytes count again; earlier ones are gone
    try:
        loop_round_trip(rt)
        assert not e.is_set()
        deliver(rt, 14)
        run_until(e.is_set)
    finally:
        rt._sig_listening = False


def test_registrations_outlive_runs(rt, clean_table):
    e = rt._sig_add(15)  # registered while the loop is not running
    for _ in range(2):
        loop = Loop(rt).start()
        rt._sig_listening = True
        try:
            e.clear()
            deliver(rt, 15)
            run_until(e.is_set)
        finally:
            rt._sig_listening = False
            loop.stop()


def test_table_churn_while_the_loop_dispatches(rt, clean_table, listening):
    """Adds, replacements and removals on many threads while the loop looks
    the same numbers up for a stream of signal bytes. Each thread owns some
    numbers (sequential semantics must hold for them) and all share others
    (only safety and the final state can be checked)."""
    shared = list(range(100, 108))
    nthreads, rounds = 6, 3000
    errors = []

    def churn(k):
        own = [120 + 2 * k, 121 + 2 * k]
        registered = {n: False for n in own}
        made = []
        for i in range(rounds):
            n = random.choice(own)
            if random.random() < 0.5:
                made.append(rt._sig_add(n))
                registered[n] = True
            else:
                if rt._sig_rem(n) is not registered[n]:
                    errors.append("remove disagrees with this thread's own history")
                registered[n] = False
            s = random.choice(shared)
            if i % 2:
                rt._sig_add(s)
            else:
                rt._sig_rem(s)
        if len({id(e) for e in made}) != len(made):
            errors.append("an Event was handed out twice")

    numbers = shared + list(range(120, 120 + 2 * nthreads))
    # Kept well below one drain (4096 bytes) per loop iteration.
    with in_background(lambda: deliver(rt, *random.sample(numbers, 8)), 0.0005):
        run_threads([lambda k=k: churn(k) for k in range(nthreads)])
    assert errors == []
    # The table still works for every shared number.
    finals = {n: rt._sig_add(n) for n in shared}
    loop_round_trip(rt)
    deliver(rt, *shared)
    for e in finals.values():
        run_until(e.is_set)
