"""How the run-loop thread hands work to the workers it wakes."""

import threading

import velmora._velmora as m
from conftest import run_until
from io_helpers import settle, socketpair


def test_readiness_callback_can_wait_for_a_coroutine_it_spawns(loop, rt):
    # With an interpreter lock, the loop holds back the wake-ups of a batch
    # until it lets go of it; a callback that waits for a worker must not be
    # caught by that.
    a, b = socketpair()
    sio = m.ScheduledIO(a.fileno())
    settle(sio)
    ran = threading.Event()
    waited = []

    async def coro():
        ran.set()

    def callback():
        rt._spawn_coro(coro())
        waited.append(ran.wait(5))

    try:
        assert sio._arm_r_cb(callback) is False
        b.send(b"x")
        run_until(lambda: waited, timeout=20)
        assert waited == [True], "the spawned coroutine only ran after the callback returned"
    finally:
        sio.close()
        a.close()
        b.close()


def test_batches_handed_to_sleeping_workers_all_run(loop, rt):
    # Many descriptors become ready together while every worker sleeps: each
    # edge of a batch wakes its coroutine, none waits for a later batch.
    pairs = [socketpair() for _ in range(64)]
    ios = [m.ScheduledIO(a.fileno()) for a, _ in pairs]
    for sio in ios:
        settle(sio)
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
        with lock:
            remaining[0] -= 1
            if remaining[0] == 0:
                done.set()

    try:
        for i, ((a, _), sio) in enumerate(zip(pairs, ios)):
            rt._spawn_coro(reader(i, a, sio))
        for r in range(rounds):
            run_until(lambda: all(n >= r for n in resumed), timeout=20)
            for _, b in pairs:
                b.send(b"x")
        assert done.wait(20), f"coroutines left waiting: {resumed}"
        assert resumed == [rounds] * len(pairs)
    finally:
        for sio in ios:
            sio.close()
        for a, b in pairs:
            a.close()
            b.close()
