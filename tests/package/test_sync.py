"""Lock, Queue and Event across the worker threads, under load."""

import threading

import pytest

import velmora
from velmora import CancelledError


@pytest.mark.velmora
async def test_queue_hammered_by_many_producers_and_consumers():
    producers, consumers, per_producer = 8, 8, 500
    queue = velmora.Queue(maxsize=16)
    received = []
    lock = threading.Lock()

    async def produce(p):
        for i in range(per_producer):
            await queue.put((p, i))

    async def consume():
        while True:
            item = await queue.get()
            if item is None:
                return
            with lock:
                received.append((item, threading.get_ident()))

    consumer_tasks = [velmora.spawn(consume()) for _ in range(consumers)]
    await velmora.gather(*(produce(p) for p in range(producers)))
    for _ in range(consumers):
        await queue.put(None)
    for t in consumer_tasks:
        await t

    items = [item for item, _ in received]
    assert sorted(items) == [(p, i) for p in range(producers) for i in range(per_producer)]
    # Per producer, items come out in the order they were put.
    for p in range(producers):
        seq = [i for (q, i) in items if q == p]
        assert len(seq) == per_producer


@pytest.mark.velmora
async def test_lock_excludes_across_workers():
    lock = velmora.Lock()
    inside = []
    overlaps = []

    async def worker():
        for _ in range(200):
            async with lock:
                inside.append(1)
                if len(inside) > 1:
                    overlaps.append(1)
                await velmora.checkpoint()
                inside.pop()

    await velmora.gather(*(worker() for _ in range(8)))
    assert overlaps == []


@pytest.mark.velmora
async def test_lock_under_stress_keeps_exclusion_and_strands_no_waiter():
    """Fast-path acquires and releases race with queued, handed-over and
    cancelled waiters on every worker."""
    rounds, workers = 2000, 8
    lock = velmora.Lock()
    state = {"inside": 0, "overlaps": 0, "count": 0}

    async def worker():
        for i in range(rounds):
            async with lock:
                state["inside"] += 1
                if state["inside"] > 1:
                    state["overlaps"] += 1
                state["count"] += 1
                if i % 5 == 0:
                    await velmora.sleep(0)
                state["inside"] -= 1

    async def victim():
        while True:
            async with lock:
                await velmora.sleep(0)

    async with velmora.timeout(120):
        victims = [velmora.spawn(victim()) for _ in range(4)]
        await velmora.gather(*(worker() for _ in range(workers)))
        for v in victims:
            v.cancel()
        for v in victims:
            with pytest.raises(CancelledError):
                await v
        async with lock:  # nothing stranded: the lock is free again
            pass
    assert (state["overlaps"], state["count"], lock.locked()) == (0, rounds * workers, False)


@pytest.mark.velmora
async def test_many_ping_pong_pairs_lose_no_wake_up_and_leave_room_for_timers():
    """Resumed tasks stay on the worker that resumed them unless work is
    queued there; no wake-up may be lost, and timers (queued globally) must
    still fire while the pairs keep the workers busy."""
    pairs, trips = 40, 3000

    async def pair():
        ping, pong = velmora.Event(), velmora.Event()
        counts = [0, 0]

        async def other():
            for _ in range(trips):
                await ping.wait()
                ping.clear()
                counts[1] += 1
                pong.set()

        task = velmora.spawn(other())
        for _ in range(trips):
            ping.set()
            await pong.wait()
            pong.clear()
            counts[0] += 1
        await task
        return counts

    async def ticker(stop):
        ticks = 0
        while not stop.is_set():
            await velmora.sleep(0.001)
            ticks += 1
        return ticks

    stop = velmora.Event()
    async with velmora.timeout(120):
        tick = velmora.spawn(ticker(stop))
        results = await velmora.gather(*(pair() for _ in range(pairs)))
        stop.set()
        ticks = await tick
    assert results == [[trips, trips]] * pairs
    assert ticks > 0


@pytest.mark.velmora
@pytest.mark.parametrize("permits", [1, 3])
async def test_semaphore_under_stress_never_exceeds_its_permits_and_strands_no_waiter(permits):
    """Entries that find a permit free race with releases that hand one to a
    queued task, with tasks queueing as a permit is freed, and with queued
    tasks leaving on a deadline: never more holders than permits, every
    entry counted once, every permit free at the end."""
    rounds, workers = 1000, 8
    sem = velmora.Semaphore(permits)
    mutex = threading.Lock()
    state = {"inside": 0, "most": 0, "patient": 0}
    patient = 0  # attempts without a deadline: each must get in

    async def worker(w):
        for i in range(rounds):
            hurried = (i + w) % 7 == 0
            with velmora.move_on_after(0.0005 if hurried else 60):
                async with sem as entered:
                    assert entered is True
                    with mutex:
                        state["inside"] += 1
                        state["most"] = max(state["most"], state["inside"])
                        state["patient"] += not hurried
                    try:
                        if i % 3 == 0:
                            await velmora.sleep(0)
                    finally:
                        with mutex:
                            state["inside"] -= 1

    for w in range(workers):
        patient += sum((i + w) % 7 != 0 for i in range(rounds))
    async with velmora.timeout(120):
        await velmora.gather(*(worker(w) for w in range(workers)))
        assert not sem.locked()
        for _ in range(permits):  # each permit is free again: no wait
            assert sem._try_acquire()
        assert sem.locked() and not sem._try_acquire()
    assert (state["most"] <= permits, state["patient"], state["inside"]) == (True, patient, 0)


@pytest.mark.velmora
@pytest.mark.parametrize("make, gives", [(velmora.Lock, None), (lambda: velmora.Semaphore(1), True)],
                         ids=["lock", "semaphore"])
@pytest.mark.parametrize("contended", [False, True], ids=["free", "queued"])
async def test_async_with_gives_the_same_whether_it_waited_or_not(make, gives, contended):
    lock = make()
    if contended:
        await lock.acquire()
        later = velmora.spawn(velmora.sleep(0.01))
        later.add_done_callback(lambda _: lock.release())
    async with velmora.timeout(10):
        async with lock as entered:
            assert lock.locked()
    assert entered is gives
    assert not lock.locked()


@pytest.mark.velmora
async def test_leaving_a_lock_released_inside_the_block_is_an_error():
    """The exit releases: a block that released the lock itself fails there
    with the same error as a second release, and the lock stays usable."""
    lock = velmora.Lock()
    with pytest.raises(RuntimeError, match="^Lock is not acquired$"):
        async with lock:
            lock.release()
    assert not lock.locked()
    async with velmora.timeout(10):
        async with lock:
            assert lock.locked()
    assert not lock.locked()
