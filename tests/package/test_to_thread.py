"""velmora.to_thread: results, errors, cancellation before the call starts,
and what a failed call leaves behind."""

import threading

import pytest

import velmora
from velmora import CancelledError
from velmora_testsupport import run_script


@pytest.mark.velmora
async def test_to_thread_returns_and_raises():
    def add(a, b, *, f=0):
        return a + b + f

    assert await velmora.to_thread(add, 1, 2) == 3
    assert await velmora.to_thread(add, 1, 2, f=3) == 6
    with pytest.raises(ZeroDivisionError):
        await velmora.to_thread(lambda: 1 / 0)


@pytest.mark.velmora
async def test_cancelled_to_thread_calls_that_have_not_started_never_start():
    started = []
    lock = threading.Lock()
    release = threading.Event()

    def call(i):
        with lock:
            started.append(i)
        release.wait(10)

    n = 60
    tasks = [velmora.spawn(velmora.to_thread(call, i)) for i in range(n)]
    await velmora.sleep(0.2)
    for t in tasks:
        t.cancel()
    begun = len(started)
    release.set()
    for t in tasks:
        with pytest.raises(CancelledError):
            await t
    await velmora.sleep(0.3)
    assert len(started) == begun


def test_failing_blocking_calls_leave_no_cycles_behind():
    """The exception of a failed to_thread call, with everything its traceback
    holds, is freed by reference counting alone, never left for the collector.
    On a GIL build that happens at its last reference. On a free-threaded build
    a reference dropped on another thread than the object's creator is queued
    for that thread (biased reference counting): the exception and its frames
    come from a blocking thread, and are freed once that thread merges its
    queue, at the latest when it retires after its idle timeout."""
    proc = run_script("""
        import gc, sys, time, weakref
        import velmora

        class Token:
            pass

        def fails(token):
            raise ValueError("no")

        alive = []

        async def main():
            for _ in range(50):
                token = Token()
                alive.append(weakref.ref(token))
                try:
                    await velmora.to_thread(fails, token)
                except ValueError:
                    pass
                del token

        def left():
            return sum(ref() is not None for ref in alive)

        gc.disable()
        velmora.run(main(), blocking_idle_timeout=1)
        if sys._is_gil_enabled():
            assert left() == 0, left()
        deadline = time.monotonic() + 20
        while left() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert left() == 0, left()
        print("freed")
    """, env={"VELMORA_ALLOW_GIL": "1"})
    assert proc.returncode == 0, proc.stderr
    assert "freed" in proc.stdout
