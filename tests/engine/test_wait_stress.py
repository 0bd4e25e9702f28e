"""Races between Event.set/clear, timeouts and aborts: every wait resumes
its coroutine exactly once, with an outcome one of its resumers decided,
and no coroutine is lost."""

import random
import threading
import time

import velmora._velmora as m
from velmora_testsupport import run_until
from wait_helpers import suspend

N_EVENTS = 12
N_COROUTINES = 300
WAITS = 100
CHURN_SECONDS = 1.5


def is_cancel(v):
    return type(v) is m.CancelledError and v.args == ("Execution aborted",)


def check_outcome(kind, n, v):
    if kind == "reset":
        return v is None
    if kind == "sentinel":
        return v is None
    if kind == "multi":
        return v == [None] * n or is_cancel(v)
    return v is None or is_cancel(v)


def test_every_wait_resumes_exactly_once(loop, capfd):
    # The registered runtime: aborts queue their resumptions on it.
    rt = loop.rt
    events = [m.Event() for _ in range(N_EVENTS)]
    sentinels = [m.Event() for _ in range(N_COROUTINES)]
    logs = [[] for _ in range(N_COROUTINES)]
    owners = [None] * N_COROUTINES  # each coroutine's current checkpoint
    at_sentinel = []
    finished = []

    async def coroutine(idx):
        rng = random.Random(idx)
        log = logs[idx]
        for k in range(WAITS):
            kind = rng.choice(["single", "timed", "multi", "checkpoint"])
            n = 1
            if kind == "checkpoint":
                w = owners[idx] = m.Waiter.checkpoint()
            elif kind == "single":
                w = rng.choice(events).waiter(None)
            elif kind == "timed":
                w = rng.choice(events).waiter(rng.randrange(0, 3000))
            else:
                n = rng.randint(2, 4)
                w = m.Waiter(*rng.choices(events, k=n))  # repeats allowed
            try:
                v = await suspend(w)
            except m.CancelledError as exc:
                v = exc
            log.append((k, kind, n, v))
            if is_cancel(v):
                # Leave the aborted owner behind: a fresh, never aborted one.
                log.append((k, "reset", 0, await suspend(m.Waiter.checkpoint())))
        # The sentinel wait must not be abortable: a fresh owner nobody sees.
        log.append((WAITS, "reset", 0, await suspend(m.Waiter.checkpoint())))
        at_sentinel.append(idx)
        v = await suspend(sentinels[idx].waiter(None))
        log.append((WAITS, "sentinel", 0, v))
        finished.append(idx)

    stop = threading.Event()

    def churn(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            for _ in range(50):
                e = rng.choice(events)
                if rng.random() < 0.5:
                    e.set()
                else:
                    e.clear()
            time.sleep(0)

    def aborter(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            owner = owners[rng.randrange(N_COROUTINES)]
            if owner is not None:
                owner.abort()
            time.sleep(0)

    threads = [threading.Thread(target=churn, args=(i,)) for i in range(4)]
    threads += [threading.Thread(target=aborter, args=(100 + i,)) for i in range(2)]
    for t in threads:
        t.start()
    for i in range(N_COROUTINES):
        rt._spawn_coro(coroutine(i))
    deadline = time.monotonic() + CHURN_SECONDS
    while time.monotonic() < deadline and len(at_sentinel) < N_COROUTINES:
        time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join()
    # From now on every event stays set, so every remaining wait completes.
    for e in events:
        e.set()
    run_until(lambda: len(at_sentinel) == N_COROUTINES, timeout=30)
    time.sleep(0.2)  # a surplus resumption would reach a sentinel wait now
    assert finished == []
    for s in sentinels:
        s.set()
    run_until(lambda: len(finished) == N_COROUTINES, timeout=30)

    kinds = set()
    for idx, log in enumerate(logs):
        assert log[-1][:2] == (WAITS, "sentinel"), (idx, log[-3:])
        assert [entry[0] for entry in log if entry[1] != "reset"] == list(range(WAITS + 1))
        for k, kind, n, v in log:
            assert check_outcome(kind, n, v), (idx, k, kind, v)
            kinds.add((kind, is_cancel(v)))
    # The run exercised every kind of wait, and aborts reached waits.
    assert {("single", False), ("timed", False), ("multi", False),
            ("checkpoint", False)} <= kinds
    assert any(cancelled for _, cancelled in kinds)
    out = capfd.readouterr().out
    assert "UNHANDLED" not in out


def test_one_waiter_taken_by_many_coroutines_at_once(loop, capfd):
    """Coroutines racing to await one fresh Waiter: one step takes it and
    waits; the others finish at once (the Waiter is taken) or get the
    'already registered' RuntimeError. The set resumes only the taker."""
    rt = loop.rt
    for _ in range(20):
        e = m.Event()
        w = e.waiter(None)
        n = 16
        gate = threading.Barrier(2)
        outcomes = []

        async def racer():
            try:
                outcomes.append(await w)
            except RuntimeError as exc:
                outcomes.append(str(exc))

        # Half on each worker's queue: spawn from two threads at once.
        def spawn_half():
            gate.wait()
            for _ in range(n // 2):
                rt._spawn_coro(racer())

        threads = [threading.Thread(target=spawn_half) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        run_until(lambda: len(outcomes) == n - 1)
        time.sleep(0.01)
        assert len(outcomes) == n - 1
        e.set()
        run_until(lambda: len(outcomes) == n)
        time.sleep(0.01)
        assert len(outcomes) == n
        assert set(outcomes) <= {None, "Waiter already registered"}
    assert "UNHANDLED" not in capfd.readouterr().out
