"""Task.cancel(): at every kind of wait, before a task starts and while it
runs."""

import time

import pytest

import velmora
from velmora import CancelledError
from velmora._task import _new_task


@pytest.mark.velmora
@pytest.mark.parametrize("where", ["sleep", "queue", "lock", "event", "recv", "to_thread"])
async def test_cancel_while_waiting(where):
    started = velmora.Event()
    queue = velmora.Queue()
    lock = velmora.Lock()
    await lock.acquire()
    event = velmora.Event()
    a, b = __import__("socket").socketpair()
    stream = velmora.net.Stream(a)
    hits = []

    def blocking():
        while True:  # runs bytecode, so the abort can land
            time.sleep(0.001)

    waits = {
        "sleep": lambda: velmora.sleep(60),
        "queue": queue.get,
        "lock": lock.acquire,
        "event": event.wait,
        "recv": lambda: stream.recv(10),
        "to_thread": lambda: velmora.to_thread(blocking),
    }

    async def victim():
        started.set()
        try:
            await waits[where]()
        except CancelledError:
            hits.append("cancelled")
            raise

    task = velmora.spawn(victim())
    await started.wait()
    await velmora.sleep(0.02)
    assert task.cancel()
    with pytest.raises(CancelledError):
        await task
    assert task.cancelled()
    stream.close()
    b.close()
    assert hits == ["cancelled"]


@pytest.mark.velmora
async def test_cancel_before_start_and_while_running():
    async def never():
        raise AssertionError("must not run")

    async def busy(flag):
        while not flag:
            pass  # running, not awaiting: the cancel lands at the next await
        await velmora.sleep(10)

    # Cancelled before its first step, as a child spawned into a failing
    # TaskGroup can be: made and started separately to be sure of it.
    t = _new_task(never())
    t.cancel()
    t._start()
    with pytest.raises(CancelledError):
        await t
    flag = []
    t2 = velmora.spawn(busy(flag))
    await velmora.sleep(0.01)
    t2.cancel()
    flag.append(1)
    with pytest.raises(CancelledError):
        await t2


@pytest.mark.velmora
@pytest.mark.parametrize("turn", ["checkpoint", "sleep(0)"])
async def test_a_task_that_only_passes_turns_is_cancelled_at_its_next_turn(turn):
    """A turn is not an engine wait: cancel() finds the task queued, and the
    turn itself must see the cancellation once the task runs again."""
    async def spinner(started):
        started.set()
        while True:
            await (velmora.checkpoint() if turn == "checkpoint" else velmora.sleep(0))

    started = velmora.Event()
    task = velmora.spawn(spinner(started))
    await started.wait()
    for _ in range(10):
        await velmora.checkpoint()
    task.cancel()
    async with velmora.timeout(10):
        with pytest.raises(CancelledError):
            await task
    assert task.cancelled()
