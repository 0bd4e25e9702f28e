"""How the run-loop thread treats the workers it wakes and the scheduling
policy it runs under."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import velmora._velmora as m
from conftest import run_until
from io_helpers import settle, socketpair


def test_readiness_callback_can_wait_for_a_coroutine_it_spawns(loop, rt):
    # The loop holds back the wake-ups of a batch until it lets go of the
    # interpreter; a callback that waits for a worker must not be caught by it.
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


POLICY_PROBE = """
    import json, os, socket
    import velmora
    from velmora import _velmora as m

    policy = os.environ.get("PROBE_START_POLICY")
    if policy:
        os.sched_setscheduler(0, getattr(os, policy), os.sched_param(0))

    async def main():
        a, b = socket.socketpair()
        a.setblocking(False)
        sio = m.ScheduledIO(a.fileno())
        seen = {}
        called = m.Event()

        def on_loop_thread():
            seen["loop"] = os.sched_getscheduler(0)
            called.set()

        while sio._arm_r_cb(on_loop_thread):
            sio.clear_r()
        b.send(b"x")
        await called.waiter(None)
        seen["worker"] = os.sched_getscheduler(0)
        sio.close()
        a.close()
        b.close()
        return seen

    before = os.sched_getscheduler(0)
    seen = velmora.run(main(), threads=1)
    print(json.dumps({"before": before, "after": os.sched_getscheduler(0), **seen}))
"""


def probe_policy(**env):
    full = {**os.environ, "VELMORA_ALLOW_GIL": "1", **env}
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(POLICY_PROBE)],
                          capture_output=True, text=True, timeout=60, env=full)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("env, expected", [
    # Only the loop thread switches, and only while it runs the loop.
    ({}, {"before": os.SCHED_OTHER, "loop": os.SCHED_BATCH, "worker": os.SCHED_OTHER,
          "after": os.SCHED_OTHER}),
    ({"VELMORA_LOOP_SCHED_BATCH": "0"},
     {"before": os.SCHED_OTHER, "loop": os.SCHED_OTHER, "worker": os.SCHED_OTHER,
      "after": os.SCHED_OTHER}),
    # A policy the application chose is left alone.
    ({"PROBE_START_POLICY": "SCHED_IDLE"},
     {"before": os.SCHED_IDLE, "loop": os.SCHED_IDLE, "worker": os.SCHED_IDLE,
      "after": os.SCHED_IDLE}),
], ids=["default", "turned-off", "application-policy"])
def test_loop_thread_scheduling_policy(env, expected):
    assert probe_policy(**env) == expected
