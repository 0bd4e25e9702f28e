"""Sleeping and timeouts."""

import math

import pytest

from velmora import _time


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
