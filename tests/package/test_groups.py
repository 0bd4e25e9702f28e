"""Structured concurrency: TaskGroup and gather."""

import gc
import weakref

import pytest

import velmora
from velmora import CancelledError


async def sleep_noting_cancel(cancelled, key, seconds=60):
    """Sleeps; records `key` in `cancelled` when cancelled meanwhile."""
    try:
        await velmora.sleep(seconds)
    except CancelledError:
        cancelled.append(key)
        raise


async def fail_after(seconds, message):
    await velmora.sleep(seconds)
    raise ValueError(message)


@pytest.mark.velmora
async def test_taskgroup_cancels_siblings_when_a_child_fails():
    cancelled = []

    with pytest.raises(BaseExceptionGroup) as info:
        async with velmora.TaskGroup() as tg:
            for i in range(5):
                tg.spawn(sleep_noting_cancel(cancelled, i, 10))
            tg.spawn(fail_after(0.01, "child failed"))
    assert [type(e) for e in info.value.exceptions] == [ValueError]
    assert sorted(cancelled) == [0, 1, 2, 3, 4]


@pytest.mark.velmora
async def test_taskgroup_waits_for_all_children():
    done = []

    async def child(i):
        await velmora.sleep(0.001 * i)
        done.append(i)

    async with velmora.TaskGroup() as tg:
        for i in range(10):
            tg.spawn(child(i))
    assert sorted(done) == list(range(10))


@pytest.mark.velmora
async def test_taskgroup_never_loses_a_child_failure():
    """The parent may see a child done before that child's done callback has
    recorded its failure; the group must still raise it, every time."""
    async def fails_at_once():
        raise ValueError("child failed")

    async def one_group():
        try:
            async with velmora.TaskGroup() as tg:
                tg.spawn(fails_at_once())
        except BaseExceptionGroup as group:
            return [type(e) for e in group.exceptions] == [ValueError]
        return False

    results = []
    for _ in range(50):
        results += await velmora.gather(*(one_group() for _ in range(20)))
    assert results.count(False) == 0


@pytest.mark.velmora
async def test_taskgroup_lets_go_of_finished_children():
    """A long-lived group (a server's accept loop) must not keep every task
    it ever ran, nor their results."""
    class Token:
        pass

    async def child(alive):
        token = Token()
        alive.append(weakref.ref(token))
        return token

    alive = []
    async with velmora.TaskGroup() as tg:
        for _ in range(100):
            await tg.spawn(child(alive))
        # The awaiter of a child may resume on one worker while the worker
        # that ran the child's last step is still letting go of it; a group
        # that kept its children would keep them for good.
        for _ in range(500):
            gc.collect()
            if not any(ref() is not None for ref in alive):
                break
            await velmora.sleep(0.002)
        assert sum(ref() is not None for ref in alive) == 0


@pytest.mark.velmora
async def test_gather_keeps_order_and_cancels_on_failure():
    async def value(i):
        await velmora.sleep(0.001 * (5 - i))
        return i

    async def boom():
        raise KeyError("x")

    assert await velmora.gather(*(value(i) for i in range(5))) == [0, 1, 2, 3, 4]
    slow = velmora.spawn(velmora.sleep(10))
    with pytest.raises(KeyError):
        await velmora.gather(boom(), slow)
    with pytest.raises(CancelledError):
        await slow


@pytest.mark.velmora
async def test_gather_fails_fast_and_cancels_the_others():
    cancelled = []
    async with velmora.timeout(10):
        with pytest.raises(ValueError, match="boom"):
            await velmora.gather(sleep_noting_cancel(cancelled, True),
                                 fail_after(0.05, "boom"))
    await velmora.sleep(0.05)
    assert cancelled == [True]


@pytest.mark.parametrize("outcome", ["returns", "raises"])
@pytest.mark.velmora
async def test_a_gathered_child_serves_its_other_waiters_too(outcome):
    """A child of gather is a task like any other: another task may await
    it and add done callbacks to it while gather waits for it; each of
    them gets the outcome exactly once, and gather still returns (or
    raises) when it ends."""
    release = velmora.Event()
    called = []

    async def child(i):
        await release.wait()
        if outcome == "raises" and i == 1:
            raise KeyError(i)
        return i

    def children():
        return [t for t in velmora.all_tasks() if t.get_coro().__qualname__.endswith("child")]

    async def other_waiter():
        while len(mine := children()) < 3:
            await velmora.sleep(0)
        for t in mine:
            t.add_done_callback(called.append)
        release.set()
        outcomes = []
        for t in mine:
            try:
                outcomes.append(await t)
            except (KeyError, CancelledError) as exc:
                outcomes.append(exc)
        return sorted(map(repr, outcomes))

    watcher = velmora.spawn(other_waiter())
    if outcome == "returns":
        assert await velmora.gather(*[child(i) for i in range(3)]) == [0, 1, 2]
        assert await watcher == ["0", "1", "2"]
    else:
        with pytest.raises(KeyError):
            await velmora.gather(*[child(i) for i in range(3)])
        # The siblings may have finished or been cancelled by then.
        got = await watcher
        assert len(got) == 3 and "KeyError(1)" in got
    assert len(called) == 3 and len(set(map(id, called))) == 3
    assert all(t.done() for t in called)
