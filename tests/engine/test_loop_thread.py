"""How the run-loop thread hands work to the workers it wakes."""

import os
import threading
import time

import pytest

import velmora._velmora as m
from velmora_testsupport import run_until
from io_helpers import recv, settle, socketpair


@pytest.fixture
def registered(loop):
    """Makes `n` socket pairs with a ScheduledIO on the first end of each,
    by default once its registration's own event has been delivered (so the
    events that follow are the test's); closes them all at the end."""
    made = []

    def make(n, settled=True):
        pairs = [socketpair() for _ in range(n)]
        ios = [m.ScheduledIO(a.fileno()) for a, _ in pairs]
        made.append((pairs, ios))
        if settled:
            for sio in ios:
                settle(sio)
        return pairs, ios

    yield make
    for pairs, ios in made:
        for sio in ios:
            sio.close()
        for a, b in pairs:
            a.close()
            b.close()


def test_readiness_callback_can_wait_for_a_coroutine_it_spawns(registered, rt):
    # With an interpreter lock, the loop holds back the wake-ups of a batch
    # until it lets go of it; a callback that waits for a worker must not be
    # caught by that.
    [(a, b)], [sio] = registered(1)
    ran = threading.Event()
    waited = []

    async def coro():
        ran.set()

    def callback():
        rt._spawn_coro(coro())
        waited.append(ran.wait(5))

    assert sio._arm_r_cb(callback) is False
    b.send(b"x")
    run_until(lambda: waited, timeout=20)
    assert waited == [True], "the spawned coroutine only ran after the callback returned"


@pytest.mark.parametrize("held_ms", [0, 2])
def test_batches_handed_to_sleeping_workers_all_run(registered, rt, held_ms):
    # Many descriptors become ready together while every worker sleeps: each
    # edge of a batch wakes its coroutine, none waits for a later batch. With
    # `held_ms`, every fourth step then holds its worker that long, past the
    # time a batch waits for a peer.
    pairs, ios = registered(64)
    rounds = 50
    resumed = [0] * len(pairs)
    done = threading.Event()
    lock = threading.Lock()
    remaining = [len(pairs)]

    async def reader(i, a, sio):
        for _ in range(rounds):
            while True:
                waiter = sio._arm_r()
                if waiter is not None:
                    await waiter
                    continue
                try:
                    a.recv(16)
                    break
                except BlockingIOError:
                    sio.clear_r()
            resumed[i] += 1
            if held_ms and i % 4 == 0:
                time.sleep(held_ms / 1000)
        with lock:
            remaining[0] -= 1
            if remaining[0] == 0:
                done.set()

    for i, ((a, _), sio) in enumerate(zip(pairs, ios)):
        rt._spawn_coro(reader(i, a, sio))
    for r in range(rounds):
        run_until(lambda: all(n >= r for n in resumed), timeout=20)
        for _, b in pairs:
            b.send(b"x")
    assert done.wait(20), f"coroutines left waiting: {resumed}"
    assert resumed == [rounds] * len(pairs)


def test_readiness_reaches_an_idle_worker_while_another_runs_a_long_step(registered, rt):
    # Idle workers watch readiness themselves. One resumes a coroutine whose
    # step then runs long: it must not take the watch with it. The next edge
    # resumes its coroutine on another worker, long before that step ends.
    if (os.cpu_count() or 1) < 2:  # the registered runtime's workers (see conftest)
        pytest.skip("needs two workers")
    # No callbacks here, not even to settle: the workers keep the watch.
    [(a1, b1), (a2, b2)], [sio1, sio2] = registered(2, settled=False)
    armed = [threading.Event(), threading.Event()]
    in_long_step, resumed, release = threading.Event(), threading.Event(), threading.Event()

    async def long_step():
        waiter = sio1._arm_r()
        armed[0].set()
        if waiter is not None:
            await waiter
        in_long_step.set()
        release.wait(20)  # holds its worker, the one that saw the edge

    async def reader():
        waiter = sio2._arm_r()
        armed[1].set()
        if waiter is not None:
            await waiter
        resumed.set()

    try:
        rt._spawn_coro(long_step())
        rt._spawn_coro(reader())
        assert armed[0].wait(10) and armed[1].wait(10)
        time.sleep(0.1)  # both workers idle again
        b1.send(b"x")
        assert in_long_step.wait(10)
        b2.send(b"x")
        assert resumed.wait(5), "the readiness edge waited for the long step"
    finally:
        release.set()


def test_a_batch_whose_first_step_holds_its_worker_runs_the_rest_elsewhere(registered, rt):
    # Two edges at once while every worker is idle: mostly one poll takes
    # both, and its worker queues both coroutines. Whichever runs first holds
    # that worker; the other must start on another worker soon, not once the
    # held step ends.
    if (os.cpu_count() or 1) < 2:  # the registered runtime's workers (see conftest)
        pytest.skip("needs two workers")
    pairs, ios = registered(2, settled=False)
    for r in range(5):
        started = [threading.Event(), threading.Event()]
        second_started, release = threading.Event(), threading.Event()
        lock = threading.Lock()
        first = []

        async def handler(i, a, sio):
            started[i].set()
            await recv(a, sio, 16)
            with lock:
                holds = not first
                first.append(i)
            if holds:
                release.wait(20)  # holds its worker
            else:
                second_started.set()

        try:
            for i, ((a, _), sio) in enumerate(zip(pairs, ios)):
                rt._spawn_coro(handler(i, a, sio))
            assert started[0].wait(10) and started[1].wait(10)
            time.sleep(0.05)  # both waiting, every worker idle again
            for _, b in pairs:
                b.send(b"x")
            assert second_started.wait(5), f"round {r}: the second coroutine waited for the held step"
        finally:
            release.set()


def test_callbacks_and_coroutines_on_many_descriptors_each_woken_once_per_edge(
        registered, loop, rt):
    # Callbacks (run on the loop thread) and coroutine waits on the same
    # descriptors, edge after edge: the loop takes over the watch while
    # callbacks come and hands it back; no edge is lost or delivered twice.
    pairs, ios = registered(16)
    rounds = 60
    calls = [0] * len(pairs)
    resumed = [0] * len(pairs)
    threads_seen = set()
    lock = threading.Lock()

    def drain(a):
        try:
            while a.recv(64):
                pass
        except BlockingIOError:
            pass

    def arm_callback(i):
        a, _ = pairs[i]
        sio = ios[i]

        def callback():
            threads_seen.add(threading.get_ident())
            drain(a)
            sio.consume_r()
            with lock:
                calls[i] += 1

        assert sio._arm_r_cb(callback) is False

    async def reader(i):
        a, _ = pairs[i]
        sio = ios[i]
        for _ in range(rounds):
            waiter = sio._arm_r()
            if waiter is not None:
                await waiter
            drain(a)
            sio.consume_r()  # the next byte is only sent once this round is counted
            with lock:
                resumed[i] += 1

    coros = [i for i in range(len(pairs)) if i % 2]
    for i in coros:
        rt._spawn_coro(reader(i))
    for r in range(rounds):
        for i in range(len(pairs)):
            if not i % 2:
                arm_callback(i)
        for _, b in pairs:
            b.send(b"x")
        run_until(lambda: all(calls[i] == r + 1 for i in range(0, len(pairs), 2)),
                  timeout=20)
        run_until(lambda: all(resumed[i] == r + 1 for i in coros), timeout=20)
        if r % 10 == 9:
            time.sleep(0.06)  # long enough for the loop to hand the watch back
    time.sleep(0.05)
    assert calls[::2] == [rounds] * len(calls[::2]), "a callback ran twice for one edge"
    assert [resumed[i] for i in coros] == [rounds] * len(coros)
    assert threads_seen == {loop.thread.ident}
