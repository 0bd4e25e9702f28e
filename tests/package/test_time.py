"""Sleeping and timeouts."""

import gc
import math
import time
import weakref

import pytest

import velmora
from velmora import _time, CancelledError


@pytest.mark.parametrize("seconds, micros", [
    (1.0, 1_000_000),
    (0.25, 250_000),
    (1e-7, 1),          # rounded up: a wait is never shorter than asked
    (1.5e-6, 2),
    (0.0, 1),           # 0 would not wait at all
    (-0.5, 1),          # a deadline just passed
    (86_399.5, 86_399_500_000),
    (86_400, 86_400_000_000),  # at most a day: a farther deadline is waited for again
    (1e300, 86_400_000_000),
    (math.inf, 86_400_000_000),
])
def test_seconds_become_engine_microseconds_rounded_up(seconds, micros):
    assert _time._micros(seconds) == micros


@pytest.mark.velmora
async def test_timeout_expires_inside_nested_awaits():
    async def deep(n):
        if n == 0:
            await velmora.sleep(10)
        await deep(n - 1)

    start = time.monotonic()
    with pytest.raises(TimeoutError):
        async with velmora.timeout(0.05):
            await deep(5)
    elapsed = time.monotonic() - start
    # The task is usable again after its timeout.
    await velmora.sleep(0.001)
    async with velmora.timeout(1) as scope:
        await velmora.sleep(0.001)
    assert not scope.expired
    assert elapsed >= 0.05


@pytest.mark.velmora
async def test_nested_timeouts_report_the_one_that_expired():
    outer_hit = inner_hit = False
    try:
        async with velmora.timeout(0.05):
            try:
                async with velmora.timeout(5):
                    await velmora.sleep(10)
            except TimeoutError:
                inner_hit = True
    except TimeoutError:
        outer_hit = True
    assert (outer_hit, inner_hit) == (True, False)


@pytest.mark.parametrize("seconds", [1e300, 2**64, float("inf")])
def test_huge_timeouts_are_just_long(seconds, capfd):
    async def main():
        async with velmora.timeout(seconds):
            await velmora.sleep(0.01)
        return "ok"

    assert velmora.run(main()) == "ok"
    gc.collect()
    time.sleep(0.05)
    assert "never retrieved" not in capfd.readouterr().err


class _Token:
    pass


def test_finished_timeouts_and_cancelled_sleeps_let_go_of_their_objects():
    refs = []

    async def with_timeout():
        token = _Token()
        refs.append(weakref.ref(token))
        async with velmora.timeout(60):
            await velmora.sleep(0)
        return token is not None

    async def sleeper():
        token = _Token()
        refs.append(weakref.ref(token))
        await velmora.sleep(60)

    async def main():
        for _ in range(50):
            await velmora.spawn(with_timeout())
            t = velmora.spawn(sleeper())
            await velmora.sleep(0)
            t.cancel()
            with pytest.raises(CancelledError):
                await t
        await velmora.sleep(0.05)

    velmora.run(main())
    gc.collect()
    assert sum(r() is not None for r in refs) == 0
