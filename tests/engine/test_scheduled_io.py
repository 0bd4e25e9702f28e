"""ScheduledIO: registration, one-shot arming, the readiness bits and their
tick, close, and the races between arming, delivery and close. Readiness is
produced by the kernel itself (sockets and pipes), never simulated."""

import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import weakref

import pytest

import velmora._velmora as m
from velmora_testsupport import (Loop, in_background, run_threads, run_until, script_env,
                                 spawn_and_wait)
from io_helpers import Calls, one_event, settle, socketpair


@pytest.fixture
def pair(loop):
    """A registered socket `a` (settled) and its unregistered peer `b`."""
    a, b = socketpair()
    sio = m.ScheduledIO(a.fileno())
    settle(sio)
    yield a, b, sio
    sio.close()
    a.close()
    b.close()


def nonblocking_pipe():
    r, w = os.pipe()
    os.set_blocking(r, False)
    os.set_blocking(w, False)
    return r, w


def fill_pipe(w):
    chunk = b"x" * 65536
    try:
        while True:
            os.write(w, chunk)
    except BlockingIOError:
        pass


def close_quietly(*fds):
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


# Registration


def test_constructor_argument_errors(rt):
    with pytest.raises(TypeError) as info:
        m.ScheduledIO("3")
    assert "while processing 'fd'" in info.value.__notes__
    with pytest.raises(OverflowError) as info:
        m.ScheduledIO(2**31)
    assert "while processing 'fd'" in info.value.__notes__
    with pytest.raises(TypeError):
        m.ScheduledIO()


def test_runtime_not_running_is_a_fault(rt):
    a, b = socketpair()
    with a, b:
        with pytest.raises(BaseException) as info:
            m.ScheduledIO(a.fileno())
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "runtime is not running"


def test_no_registered_runtime():
    code = """
        import socket
        import velmora._velmora as m
        a, b = socket.socketpair()
        try:
            m.ScheduledIO(a.fileno())
        except m.RuntimeNotInitializedError as e:
            assert e.args == ()
            print("refused")
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)
    assert proc.stdout == "refused\n", proc.stderr


def test_epoll_refusals_raise_runtime_error(loop):
    with tempfile.TemporaryFile() as f:
        with pytest.raises(RuntimeError, match=r"^Operation not permitted \(os error 1\)$"):
            m.ScheduledIO(f.fileno())
    r, w = os.pipe()
    os.close(r)
    os.close(w)
    with pytest.raises(RuntimeError, match=r"^Bad file descriptor \(os error 9\)$"):
        m.ScheduledIO(w)
    # A refused duplicate leaves the first registration working.
    a, b = socketpair()
    with a, b:
        first = m.ScheduledIO(a.fileno())
        with pytest.raises(RuntimeError, match=r"^File exists \(os error 17\)$"):
            m.ScheduledIO(a.fileno())
        calls = Calls()
        assert first._arm_r_cb(calls) is False
        b.send(b"x")
        calls.wait()
        first.close()


# Arming


@pytest.mark.parametrize("timeout, exc", [
    (-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("1", TypeError),
])
def test_bad_timeout_arms_nothing(pair, rt, timeout, exc):
    a, b, sio = pair
    resumed = threading.Event()

    async def waits(waiter):
        await waiter
        resumed.set()

    first = sio._arm_r()
    rt._spawn_coro(waits(first))
    with pytest.raises(exc) as info:
        sio._arm_r(timeout)
    assert "while processing 'timeout'" in info.value.__notes__
    b.send(b"x")  # the first Waiter is still the one armed
    assert resumed.wait(10)


def test_timeout_zero_and_none_are_accepted(pair):
    a, b, sio = pair
    assert isinstance(sio._arm_r(0), m.Waiter)
    assert isinstance(sio._arm_r(None), m.Waiter)
    assert isinstance(sio._arm_r(timeout=2**63), m.Waiter)


def test_arm_returns_none_when_ready_and_a_waiter_otherwise(pair):
    a, b, sio = pair
    assert sio._arm_w() is None  # writable since registration
    assert sio._arm_w_cb(lambda: pytest.fail("kept")) is True
    assert isinstance(sio._arm_r(), m.Waiter)
    assert sio._arm_r_cb(lambda: None) is False


def test_second_arm_wakes_the_replaced_waiter(pair, rt):
    """Arming a direction again sets the Event it replaces (a spurious
    wake-up: its coroutine re-checks readiness); only the new one waits for
    the descriptor."""
    a, b, sio = pair
    first_done, second_done = threading.Event(), threading.Event()

    async def waits(waiter, done):
        await waiter
        done.set()

    rt._spawn_coro(waits(sio._arm_r(), first_done))
    rt._spawn_coro(waits(sio._arm_r(), second_done))
    assert first_done.wait(10)
    time.sleep(0.05)
    assert not second_done.is_set()
    b.send(b"x")
    assert second_done.wait(10)


def test_second_callback_runs_the_replaced_one_once_on_a_worker(pair, loop):
    a, b, sio = pair
    first, second = Calls(), Calls()
    assert sio._arm_r_cb(first) is False
    assert sio._arm_r_cb(second) is False
    first.wait()
    assert second.count == 0
    b.send(b"x")
    second.wait()
    time.sleep(0.05)
    assert first.count == 1 and second.count == 1
    assert first.threads[0] not in (threading.get_ident(), loop.thread.ident)


def test_every_armed_callback_runs_exactly_once_while_arms_replace_each_other(loop):
    """Stress: threads arm the same direction over and over while readiness
    arrives and is consumed. Every callback that was armed runs exactly once
    (replaced, delivered, or woken by the final close); one refused because
    the direction was ready never runs."""
    a, b = socketpair()
    spawn_and_wait(loop.rt, m.Waiter.checkpoint())  # running: poll_fd is published
    sio = m.ScheduledIO(a.fileno())
    settle(sio)
    nthreads, per_thread = 4, 400
    records = []

    def armer():
        for _ in range(per_thread):
            calls = Calls()
            armed = not sio._arm_r_cb(calls)
            if not armed:
                sio.consume_r()
                try:
                    a.recv(65536)
                except BlockingIOError:
                    pass
            records.append((armed, calls))

    def send_one():
        try:
            b.send(b"x")
        except BlockingIOError:
            pass  # the armers are behind (a slow build): the buffer is full of edges anyway

    try:
        with in_background(send_one, 0.0002):
            run_threads([armer] * nthreads)
        sio.close()
        assert len(records) == nthreads * per_thread
        armed = [calls for was_armed, calls in records if was_armed]
        refused = [calls for was_armed, calls in records if not was_armed]
        assert armed and refused  # both outcomes were exercised
        run_until(lambda: all(calls.count for calls in armed), timeout=30)
        time.sleep(0.1)
        assert [calls.count for calls in armed] == [1] * len(armed)
        assert not any(calls.count for calls in refused)
    finally:
        a.close()
        b.close()


def test_readiness_callbacks_run_on_the_loop_thread(pair, loop):
    a, b, sio = pair
    calls = Calls()
    sio._arm_r_cb(calls)
    b.send(b"x")
    calls.wait()
    assert calls.threads == [loop.thread.ident]


def test_raising_callback_is_unraisable_and_delivery_goes_on(pair):
    a, b, sio = pair
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        def fails():
            raise ZeroDivisionError

        assert sio._arm_r_cb(fails) is False
        b.send(b"x")
        run_until(lambda: seen)
        sio.consume_r()
        calls = Calls()
        assert sio._arm_r_cb(calls) is False
        b.send(b"y")
        calls.wait()
    finally:
        sys.unraisablehook = old
    assert seen == [ZeroDivisionError]


def test_out_only_event_wakes_writers_and_keeps_the_read_arm(loop):
    a, b = socketpair()
    try:
        sio = m.ScheduledIO(a.fileno())
        settle(sio)
        try:
            while True:
                a.send(b"y" * 65536)
        except BlockingIOError:
            pass
        assert sio.consume_w() is True
        reader, writer = Calls(), Calls()
        assert sio._arm_r_cb(reader) is False
        assert sio._arm_w_cb(writer) is False
        try:  # room again: an event with EPOLLOUT alone
            while True:
                b.recv(1 << 20)
        except BlockingIOError:
            pass
        writer.wait()
        assert reader.count == 0
        b.send(b"z")
        reader.wait()
        sio.close()
    finally:
        a.close()
        b.close()


# Readiness bits and the tick


DIRECTIONS = {
    # arm, clear, and an event trigger that reports the *other* direction
    "r": ("_arm_r", "clear_r"),
    "w": ("_arm_w", "clear_w"),
}


def make_read_ready(sio, b):
    calls = Calls()
    if not sio._arm_r_cb(calls):
        b.send(b"r")
        calls.wait()


def count_event(sio, b):
    """One more delivered event, observed through the read callback."""
    sio.consume_r()
    calls = Calls()
    assert sio._arm_r_cb(calls) is False
    b.send(b"e")
    calls.wait()


@pytest.mark.parametrize("direction", ["r", "w"])
def test_clear_clears_when_no_event_came_after_the_report(pair, direction):
    a, b, sio = pair
    arm, clear = (getattr(sio, n) for n in DIRECTIONS[direction])
    make_read_ready(sio, b)
    assert arm() is None  # reported: records the tick
    clear()
    assert isinstance(arm(), m.Waiter)


@pytest.mark.parametrize("direction", ["r", "w"])
def test_clear_keeps_readiness_when_an_event_came_after_the_report(pair, direction):
    a, b, sio = pair
    arm, clear = (getattr(sio, n) for n in DIRECTIONS[direction])
    make_read_ready(sio, b)
    assert arm() is None
    if direction == "r":
        one_event(sio, lambda: b.send(b"n"))  # counted through the write side
    else:
        count_event(sio, b)
        make_read_ready(sio, b)
    clear()
    assert arm() is None  # still ready; this report records the newer tick
    clear()
    assert isinstance(arm(), m.Waiter)


@pytest.mark.parametrize("events, cleared", [(255, False), (256, True), (257, False)])
def test_tick_wraps_after_256_events(pair, events, cleared):
    a, b, sio = pair
    make_read_ready(sio, b)
    assert sio._arm_r() is None
    for _ in range(events):
        one_event(sio, lambda: b.send(b"t"))
    sio.clear_r()
    assert (sio._arm_r() is not None) == cleared


def test_consume_clears_regardless_of_the_tick(pair):
    a, b, sio = pair
    make_read_ready(sio, b)
    assert sio._arm_r() is None
    one_event(sio, lambda: b.send(b"n"))
    assert sio.consume_r() is True
    assert sio.consume_r() is False
    assert isinstance(sio._arm_r(), m.Waiter)


def pipe_read_end_hangup():
    r, w = nonblocking_pipe()
    return r, False, (lambda: os.close(w)), [r]  # exactly EPOLLHUP


def pipe_write_end_error():
    r, w = nonblocking_pipe()
    return w, True, (lambda: os.close(r)), [w]  # EPOLLERR with EPOLLOUT


def full_pipe_write_end_error():
    r, w = nonblocking_pipe()
    fill_pipe(w)
    return w, False, (lambda: os.close(r)), [w]  # EPOLLERR alone


def socket_peer_closed():
    a, b = socketpair()
    fd = a.detach()
    return fd, True, b.close, [fd]  # EPOLLIN|EPOLLOUT|EPOLLRDHUP|EPOLLHUP


@pytest.mark.parametrize("make, consumes", [
    # consume calls in order, with what each must return
    (pipe_read_end_hangup, [("consume_r", True), ("consume_w", True), ("consume_r", False)]),
    (pipe_write_end_error, [("consume_r", True), ("consume_r", False), ("consume_w", True),
                            ("consume_w", False)]),
    # ERROR is shared: consuming the write side takes it from the read side
    (full_pipe_write_end_error, [("consume_w", True), ("consume_r", False)]),
    (socket_peer_closed, [("consume_r", True), ("consume_w", True), ("consume_w", False)]),
], ids=["hup", "err+out", "err", "peer-closed"])
def test_hangups_and_errors_wake_both_directions(loop, make, consumes):
    fd, writable, trigger, fds = make()
    try:
        sio = m.ScheduledIO(fd)
        if writable:
            settle(sio)
            assert sio.consume_w() is True
        reader, writer = Calls(), Calls()
        assert sio._arm_r_cb(reader) is False
        assert sio._arm_w_cb(writer) is False
        trigger()
        reader.wait()
        writer.wait()
        assert sio._arm_r() is None and sio._arm_w() is None
        for name, expected in consumes:
            assert getattr(sio, name)() is expected, name
        sio.close()
    finally:
        close_quietly(*fds)


# Close


def test_close_runs_armed_callbacks_once_on_a_worker(pair, loop):
    a, b, sio = pair
    reader, writer = Calls(), Calls()
    sio.consume_w()
    assert sio._arm_r_cb(reader) is False
    assert sio._arm_w_cb(writer) is False
    sio.close()
    reader.wait()
    writer.wait()
    sio.close()  # no effect
    b.send(b"late")
    time.sleep(0.05)
    assert reader.count == 1 and writer.count == 1
    assert loop.thread.ident not in reader.threads + writer.threads


def test_closed_registration_answers_every_arm_at_once(loop):
    r, w = nonblocking_pipe()
    try:
        sio = m.ScheduledIO(r)
        sio.close()
        assert sio._arm_r() is None and sio._arm_w(10) is None
        assert sio._arm_r_cb(lambda: None) is True
        assert sio._arm_w_cb(lambda: None) is True
        assert sio.consume_r() is False and sio.consume_w() is False
        os.write(w, b"x")  # unregistered: nothing is delivered any more
        time.sleep(0.05)
        assert sio.consume_r() is False
        sio.clear_r()
        sio.clear_w()
        m.ScheduledIO(r).close()  # no longer registered: accepted again
    finally:
        close_quietly(r, w)


def test_close_keeps_bits_already_delivered(pair):
    a, b, sio = pair
    make_read_ready(sio, b)
    sio.close()
    assert sio.consume_r() is True
    assert sio.consume_r() is False


def test_dropping_the_object_does_not_unregister(loop):
    a, b = socketpair()
    with a, b:
        m.ScheduledIO(a.fileno())  # dropped at once
        with pytest.raises(RuntimeError, match=r"os error 17"):
            m.ScheduledIO(a.fileno())


def test_shutdown_releases_arms_without_waking_and_later_close_does_nothing(rt):
    loop = Loop(rt).start()
    a, b = socketpair()
    try:
        sio = m.ScheduledIO(a.fileno())
        settle(sio)
        sio.consume_w()
        callback = Calls()
        ref = weakref.ref(callback)
        assert sio._arm_r_cb(callback) is False
        resumed = threading.Event()

        async def waits(waiter):
            await waiter
            resumed.set()

        rt._spawn_coro(waits(sio._arm_w()))
        del callback
    finally:
        loop.stop()
    assert ref() is None  # released, never called
    assert not resumed.is_set()
    sio.close()  # after shutdown: no effect
    assert sio._arm_r() is None  # closed by the shutdown
    with pytest.raises(BaseException, match="runtime is not running"):
        m.ScheduledIO(b.fileno())
    # The descriptor is free for the next run.
    loop = Loop(rt).start()
    try:
        again = m.ScheduledIO(a.fileno())
        again.close()
    finally:
        loop.stop()
        a.close()
        b.close()


# Races


def test_no_lost_wakeups_between_arm_clear_and_delivery(loop):
    """Readers follow the edge-triggered protocol (read to EAGAIN, clear,
    arm, wait) while writers send each byte the moment the previous one was
    taken, so edges keep landing between a reader's EAGAIN and its clear. A
    lost edge stalls the lock-step for good."""
    pairs, messages = 4, 1500
    errors = []

    def reader(a, sio, turn):
        got = bytearray()
        while len(got) < messages:
            try:
                data = a.recv(65536)
                got += data
                turn.release()
                continue
            except BlockingIOError:
                pass
            sio.clear_r()
            calls = Calls()
            if not sio._arm_r_cb(calls) and not calls.called(10):
                errors.append("lost wakeup after %d bytes" % len(got))
                return
        if bytes(got) != bytes(i % 251 for i in range(messages)):
            errors.append("corrupted stream")

    def writer(b, turn):
        for i in range(messages):
            if not turn.acquire(timeout=10):
                errors.append("reader stalled at %d" % i)
                return
            b.send(bytes([i % 251]))

    sockets, threads = [], []
    for _ in range(pairs):
        a, b = socketpair()
        b.setblocking(True)
        sio = m.ScheduledIO(a.fileno())
        turn = threading.Semaphore(1)
        sockets.append((a, b, sio))
        threads.append(threading.Thread(target=reader, args=(a, sio, turn)))
        threads.append(threading.Thread(target=writer, args=(b, turn)))
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # interleave finely on a GIL build too
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(40)
    finally:
        sys.setswitchinterval(old_interval)
    for a, b, sio in sockets:
        sio.close()
        a.close()
        b.close()
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_arm_racing_close_is_woken_exactly_once_or_refused(loop):
    """An arm that loses the race with close returns True; one that wins has
    its callback run exactly once by close. Never both, never neither."""
    rounds = 600
    outcomes = []
    lock = threading.Lock()

    def one_round(sio, barrier):
        calls = Calls()
        barrier.wait()
        armed = not sio._arm_r_cb(calls)
        if armed:
            calls.wait(10)
        time.sleep(0.001)
        with lock:
            outcomes.append((armed, calls.count))

    for _ in range(rounds):
        r, w = nonblocking_pipe()
        sio = m.ScheduledIO(r)
        barrier = threading.Barrier(2, timeout=20)
        t = threading.Thread(target=one_round, args=(sio, barrier), daemon=True)
        t.start()
        barrier.wait()
        sio.close()
        t.join(20)
        os.close(r)
        os.close(w)
    assert len(outcomes) == rounds
    assert all(count == (1 if armed else 0) for armed, count in outcomes)


def test_concurrent_registration_and_close_from_many_threads(loop):
    """Registrations and closes on many threads at once keep the registry
    consistent: every close wakes its own armed callback once."""
    per_thread, nthreads = 150, 8
    failures = []

    def work():
        for _ in range(per_thread):
            r, w = nonblocking_pipe()
            try:
                sio = m.ScheduledIO(r)
                calls = Calls()
                armed = not sio._arm_r_cb(calls)
                sio.close()
                if armed:
                    calls.wait(10)
                if calls.count != (1 if armed else 0):
                    failures.append(calls.count)
            finally:
                os.close(r)
                os.close(w)

    run_threads([work] * nthreads, timeout=40)
    assert failures == []


def test_registrations_far_past_the_first_table_keep_working():
    """Thousands of live registrations made from several threads at once, far
    past the registry's first table (which grows on the registering threads):
    half get readiness, which runs their armed callback; closing them all
    from several threads runs each callback still armed. Every callback runs
    exactly once."""
    code = """
        import os, resource, sys, threading
        import velmora._velmora as m
        from velmora import _runtime
        from velmora_testsupport import Loop, run_until, spawn_and_wait
        from io_helpers import Calls

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        nthreads = 4
        per_thread = min(1500, (hard - 256) // (2 * nthreads))
        rt = _runtime.get_runtime(_runtime.default_config(2, 1, 1, False), allow_gil=True)
        loop = Loop(rt).start()
        spawn_and_wait(rt, m.Waiter.checkpoint())
        shares = [[] for _ in range(nthreads)]

        def register(mine):
            for _ in range(per_thread):
                r, w = os.pipe()
                sio = m.ScheduledIO(r)
                calls = Calls()
                assert sio._arm_r_cb(calls) is False
                mine.append((w, sio, calls))

        def close(mine):
            for w, sio, calls in mine:
                sio.close()

        def on_threads(target):
            threads = [threading.Thread(target=target, args=(mine,)) for mine in shares]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            assert not any(t.is_alive() for t in threads)

        on_threads(register)
        every = [entry for mine in shares for entry in mine]
        for w, sio, calls in every[::2]:
            os.write(w, b"x")
        run_until(lambda: all(calls.count for w, sio, calls in every[::2]), timeout=30)
        on_threads(close)
        run_until(lambda: all(calls.count for w, sio, calls in every), timeout=30)
        assert [calls.count for w, sio, calls in every] == [1] * len(every)
        loop.stop()
        print(len(every))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=110, env=script_env(__file__))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert int(proc.stdout) >= 4000


def test_readiness_left_unwatched_reaches_its_callback_through_the_watchdog():
    # The only worker is busy in a long step (blocking, so nobody polls the
    # readiness set) when an edge arrives: the run loop's watchdog notices
    # the set unwatched and polls it itself, so the armed callback runs on
    # the loop thread within tens of milliseconds, not once the step ends.
    proc = subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent("""
        import socket, threading, time, velmora
        from velmora import _velmora as m

        async def main():
            a, b = socket.socketpair()
            a.setblocking(False)
            sio = m.ScheduledIO(a.fileno())
            fired = threading.Event()
            assert sio._arm_r_cb(fired.set) is False
            await velmora.sleep(0.05)  # the worker has polled the set and left it
            start = time.monotonic()
            b.send(b"x")
            fired.wait(5)  # blocks the only worker
            took = time.monotonic() - start
            sio.close()
            a.close()
            b.close()
            print("fired" if fired.is_set() else "never", took < 2.0)

        velmora.run(main(), threads=1, allow_gil=True)
    """)], capture_output=True, text=True, timeout=60, env=script_env(__file__))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["fired", "True"], proc.stdout
