"""Leak checks: a reduced run of tools/leakcheck.py, and the cycles the
runtime itself must break."""

import gc
import os
import pathlib
import subprocess
import sys
import weakref

import velmora._velmora as m
from velmora_testsupport import run_until
from wait_helpers import Flag, running

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_leakcheck_quick():
    # Under the sanitizers only the collector's count is meaningful (the
    # allocator is replaced): fewer iterations, still every operation.
    counts = ["--iterations", "500"] if os.environ.get("VELMORA_SANITIZED") else []
    proc = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "leakcheck.py"), "--quick", "--known", *counts],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "no leaks" in proc.stdout


def _collected(ref):
    gc.collect()
    return ref() is None


def test_a_renewed_checkpoint_releases_the_finished_coroutine():
    """Taking a second checkpoint must not leave the first one and its last
    wait holding each other (and the coroutine) for good."""
    with running() as rt:
        refs, done = [], Flag()
        first = m.Waiter.checkpoint()

        async def renews(e):
            await first
            await m.Waiter(e, e)
            await m.Waiter.checkpoint()
            done.set()

        e = m.Event()
        e.set()
        coro = renews(e)
        refs.append(weakref.ref(coro))
        rt._spawn_coro(coro)
        del coro
        done.wait()
        first.abort()  # the renewed-away owner: nothing is thrown anywhere
        run_until(lambda: _collected(refs[0]))


def test_many_checkpoint_renewals_keep_no_coroutine_alive():
    with running(threads=4) as rt:
        n = 2000
        refs = []
        done = []

        async def renews():
            for _ in range(3):
                await m.Waiter.checkpoint()
            done.append(1)

        for _ in range(n):
            coro = renews()
            refs.append(weakref.ref(coro))
            rt._spawn_coro(coro)
        del coro
        run_until(lambda: len(done) == n)
        run_until(lambda: _collected(refs[-1]) and sum(r() is not None for r in refs) == 0)
