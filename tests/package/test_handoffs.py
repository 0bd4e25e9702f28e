"""Wake-ups and cancellations that must never be lost: a permit or an item
handed to a task that is cancelled at that moment goes on to the next waiter;
a task's cancellation outlives the timeouts it passes through; a cancelled
blocking call really stops."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora
from velmora import CancelledError


ROUNDS = 200


async def settle():
    # Long enough for freshly spawned tasks to reach their first wait.
    await velmora.sleep(0.002)


@pytest.mark.velmora
@pytest.mark.parametrize("make", [velmora.Lock, lambda: velmora.Semaphore(1)],
                         ids=["lock", "semaphore"])
@pytest.mark.parametrize("order", ["cancel-then-release", "release-then-cancel"])
async def test_a_permit_racing_a_cancel_reaches_the_next_waiter(make, order):
    """Whichever of release and cancel lands first, the second waiter gets the
    permit: a permit handed to a task that then leaves is passed on."""
    for _ in range(ROUNDS):
        lock = make()
        await lock.acquire()

        async def waiter():
            await lock.acquire()
            lock.release()

        first = velmora.spawn(waiter())
        await settle()
        second = velmora.spawn(waiter())
        await settle()
        if order == "cancel-then-release":
            first.cancel()
            lock.release()
        else:
            lock.release()
            first.cancel()
        async with velmora.timeout(10):
            await second
        try:
            await first
        except CancelledError:
            pass
        # Nobody holds it now: it can be taken at once.
        async with velmora.timeout(10):
            await lock.acquire()


@pytest.mark.velmora
@pytest.mark.parametrize("order", ["cancel-then-put", "put-then-cancel"])
async def test_an_item_racing_a_cancelled_getter_is_never_lost(order):
    """An item put while the getter it wakes is being cancelled is either
    taken by the other getter or stays in the queue: never lost, never
    taken twice."""
    for i in range(ROUNDS):
        queue = velmora.Queue()
        first = velmora.spawn(queue.get())
        await settle()
        second = velmora.spawn(queue.get())
        await settle()
        if order == "cancel-then-put":
            first.cancel()
            queue.put_nowait(i)
        else:
            queue.put_nowait(i)
            first.cancel()
        got = []
        try:
            got.append(await first)
        except CancelledError:
            pass
        if not got:
            async with velmora.timeout(10):
                got.append(await second)
        else:
            second.cancel()
        assert got == [i]
        assert queue.empty()


@pytest.mark.parametrize("limit, blocked", [(30, 0), (0.05, 0.3)],
                         ids=["timeout-never-fires", "timeout-fires-after-the-cancel"])
def test_a_cancel_is_remembered_after_the_timeout_it_landed_in(limit, blocked):
    """The task is cancelled inside a timeout block and swallows it; in the
    second case the timeout fires too before the block ends, so the block's
    exit takes a fresh checkpoint for the timeout's own cancellation. Either
    way the task's cancel still holds at the next await after the block."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import time
        import velmora
        from velmora import CancelledError

        reached = []

        async def victim(inside):
            try:
                async with velmora.timeout({limit}):
                    inside.set()
                    try:
                        await velmora.sleep(30)
                    except CancelledError:
                        reached.append("swallowed")
                        time.sleep({blocked})  # the timeout may fire meanwhile
                await velmora.sleep(30)
                reached.append("ran on")
            except CancelledError:
                reached.append("cancelled again")
                raise

        async def main():
            inside = velmora.Event()
            task = velmora.spawn(victim(inside))
            await inside.wait()
            await velmora.sleep(0.002)
            task.cancel()
            try:
                async with velmora.timeout(10):
                    await task
            except CancelledError:
                pass

        velmora.run(main(), threads=2)
        print(reached)
    """)], capture_output=True, text=True, timeout=60,
        env={**os.environ, "VELMORA_ALLOW_GIL": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['swallowed', 'cancelled again']", proc.stdout


def test_a_cancelled_blocking_call_stops_running():
    """Cancelling the awaiting task aborts the call itself: the function sees
    the cancellation and does no more work afterwards."""
    ticks = []
    seen = threading.Event()
    started = threading.Event()

    def busy():
        started.set()
        try:
            while True:
                ticks.append(1)
                time.sleep(0.001)
        except BaseException as e:
            seen.set()
            assert isinstance(e, CancelledError)
            raise

    async def main():
        task = velmora.spawn(velmora.to_thread(busy))
        await velmora.to_thread(started.wait, 10)
        task.cancel()
        with pytest.raises(CancelledError):
            await task

    velmora.run(main())
    assert seen.wait(10), "the blocking call never saw the cancellation"
    count = len(ticks)
    time.sleep(0.1)
    assert len(ticks) == count


@pytest.mark.velmora
async def test_releasing_an_unlocked_lock_is_an_error():
    lock = velmora.Lock()
    with pytest.raises(RuntimeError):
        lock.release()
    await lock.acquire()
    lock.release()
    with pytest.raises(RuntimeError):
        lock.release()
    # The failed releases granted nothing: one holder at a time.
    await lock.acquire()
    assert lock.locked()


@pytest.mark.velmora
async def test_no_task_is_stranded_queueing_for_a_lock_as_it_is_released():
    """A task that finds the lock held and queues for it while the holder
    releases it without a hand-over (nobody was queued when it looked) is
    still woken: the lock is never left free with tasks waiting for it.
    Every contender enters exactly once."""
    for _ in range(400):
        lock = velmora.Lock()
        entered = []

        async def contender(i):
            for _ in range(i % 3):
                await velmora.sleep(0)
            async with lock:
                entered.append(i)
                await velmora.sleep(0)

        async with velmora.timeout(10):
            await velmora.gather(*[contender(i) for i in range(12)])
        assert sorted(entered) == list(range(12))
        assert not lock.locked()
