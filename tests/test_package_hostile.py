"""The package under hostile use: leftover tasks, signals, shared streams,
odd arguments. Hangs are caught by running the script in a subprocess."""

import array
import gc
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import velmora
from velmora import CancelledError, net


@pytest.fixture(autouse=True)
def _runtime(rt):
    return rt


def run_script(code, timeout=60):
    env = dict(os.environ)
    env.pop("VELMORA_ALLOW_GIL", None)
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=env)


# --- run() and leftover tasks ------------------------------------------------

def test_run_cancels_leftover_tasks_and_runs_their_finally_blocks():
    proc = run_script("""
        import velmora
        cleaned = []

        async def spinner():
            try:
                while True:
                    await velmora.checkpoint()
            finally:
                cleaned.append("spinner")

        async def ping(q_in, q_out, name):
            try:
                while True:
                    await q_out.put(await q_in.get())
            finally:
                cleaned.append(name)

        async def flip(mine, theirs, name):
            try:
                while True:
                    await mine.wait()
                    mine.clear()
                    theirs.set()
            finally:
                cleaned.append(name)

        async def main():
            velmora.spawn(spinner())
            a, b = velmora.Queue(), velmora.Queue()
            velmora.spawn(ping(a, b, "ping"))
            velmora.spawn(ping(b, a, "pong"))
            a.put_nowait(1)
            e1, e2 = velmora.Event(), velmora.Event()
            velmora.spawn(flip(e1, e2, "flip"))
            velmora.spawn(flip(e2, e1, "flop"))
            e1.set()
            await velmora.sleep(0.05)
            return "main done"

        print(velmora.run(main(), allow_gil=True), sorted(cleaned))
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "main done ['flip', 'flop', 'ping', 'pong', 'spinner']"


def test_a_task_ignoring_cancellation_is_reported_abandoned_and_never_resumes():
    proc = run_script("""
        import velmora, velmora._runtime
        velmora._runtime.CANCEL_GRACE = 0.3
        steps = []

        async def stubborn():
            while True:
                try:
                    await velmora.sleep(0.01)
                except velmora.CancelledError:
                    pass
                steps.append(1)

        async def main():
            velmora.spawn(stubborn())
            await velmora.sleep(0.05)

        velmora.run(main(), allow_gil=True)
        after_first = len(steps)

        async def later():
            await velmora.sleep(0.3)

        velmora.run(later(), allow_gil=True)
        print(after_first > 0, len(steps) == after_first)
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True True"
    assert "stubborn" in proc.stderr and "abandoned" in proc.stderr


@pytest.mark.parametrize("where", ["main swallows the first", "a leftover task ignores it"])
def test_a_second_ctrl_c_always_gets_out(where):
    proc = run_script(f"""
        import os, signal, threading, time, velmora, velmora._runtime
        velmora._runtime.CANCEL_GRACE = 600
        started = threading.Event()

        def interrupt():
            started.wait(10)
            for _ in range(2):
                time.sleep(0.3)
                os.kill(os.getpid(), signal.SIGINT)

        async def stubborn():
            started.set()
            while True:
                try:
                    await velmora.sleep(1)
                except velmora.CancelledError:
                    pass

        async def main():
            threading.Thread(target=interrupt, daemon=True).start()
            if {where!r} == "main swallows the first":
                await stubborn()
            velmora.spawn(stubborn())
            await velmora.sleep(0.01)

        try:
            velmora.run(main(), allow_gil=True)
        except KeyboardInterrupt:
            print("interrupted")
        os._exit(0)
    """, timeout=30)
    assert proc.stdout.strip() == "interrupted", proc.stderr


def test_application_signal_handlers_run_while_tasks_keep_the_workers_busy():
    proc = run_script("""
        import os, signal, threading, time, velmora
        handled = threading.Event()
        signal.signal(signal.SIGTERM, lambda *a: handled.set())

        async def busy():
            while not handled.is_set():
                await velmora.sleep(0)

        async def main():
            tasks = [velmora.spawn(busy()) for _ in range(4)]
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGTERM)).start()
            deadline = time.monotonic() + 20
            while not handled.is_set() and time.monotonic() < deadline:
                await velmora.sleep(0)
            for t in tasks:
                t.cancel()
            return handled.is_set()

        print(velmora.run(main(), allow_gil=True))
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


@pytest.mark.parametrize("kwargs, error", [
    ({"context": False}, ValueError),
    ({"blocking_threads": 0}, ValueError),
])
def test_run_refuses_options_that_cannot_work(kwargs, error):
    async def main():
        return 1

    coro = main()
    with pytest.raises(error, match=next(iter(kwargs))):
        velmora.run(coro, **kwargs)


# --- gather, to_thread, timers -----------------------------------------------

def test_gather_fails_fast_and_cancels_the_others():
    cancelled = []

    async def forever():
        try:
            await velmora.sleep(60)
        except CancelledError:
            cancelled.append(True)
            raise

    async def fails():
        await velmora.sleep(0.05)
        raise ValueError("boom")

    async def main():
        async with velmora.timeout(10):
            with pytest.raises(ValueError, match="boom"):
                await velmora.gather(forever(), fails())
        await velmora.sleep(0.05)
        return cancelled

    assert velmora.run(main()) == [True]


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


# --- streams -------------------------------------------------------------------

# --- smaller faults -------------------------------------------------------------

def test_a_task_awaiting_itself_raises():
    async def main():
        async def selfish():
            await velmora.current_task()

        t = velmora.spawn(selfish())
        async with velmora.timeout(10):
            with pytest.raises(RuntimeError, match="itself"):
                await t
        return "ok"

    assert velmora.run(main()) == "ok"
