"""velmora.run(): results, configuration, the tasks left when `main` returns,
Ctrl-C, the signal handlers it installs and restores, and velmora.signal()."""

import os
import signal
import sys

import pytest

import velmora
from velmora_testsupport import run_script


def test_run_returns_the_result_and_raises_the_exception():
    async def ok():
        return 42

    async def fails():
        raise KeyError("k")

    assert velmora.run(ok()) == 42
    with pytest.raises(KeyError):
        velmora.run(fails())
    assert velmora.run(ok()) == 42  # the runtime is reused


def test_run_refuses_a_different_configuration():
    async def main():
        return 1

    with pytest.raises(RuntimeError, match="already configured"):
        velmora.run(main(), threads=7)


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


def test_run_inside_a_coroutine_is_an_error():
    async def inner():
        return 1

    async def main():
        with pytest.raises(RuntimeError, match="cannot be called while the runtime is running"):
            velmora.run(inner())
        return "checked"

    assert velmora.run(main()) == "checked"


def test_gil_build_refuses_without_opt_in():
    if not sys._is_gil_enabled():
        pytest.skip("the interpreter runs without the GIL")
    proc = run_script("""
        import velmora
        async def main():
            return 1
        try:
            velmora.run(main())
        except RuntimeError as e:
            print(str(e), "|", "allow_gil=True" in " ".join(e.__notes__))
    """)
    assert proc.stdout.strip() == "GIL detected | True"
    proc = run_script("""
        import velmora
        async def main():
            return 1
        print(velmora.run(main()), velmora.run(main()))
    """, env={"VELMORA_ALLOW_GIL": "1"})
    assert proc.stdout.strip() == "1 1"
    assert proc.stderr.count("the GIL is enabled") == 1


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
        import velmora, velmora._runner
        velmora._runner.CANCEL_GRACE = 0.3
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


def test_sigint_cancels_main_and_raises_keyboard_interrupt():
    proc = run_script("""
        import os, signal, threading, velmora
        cancelled = []
        async def main():
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                await velmora.sleep(30)
            except velmora.CancelledError:
                cancelled.append(True)
                raise
        try:
            velmora.run(main(), allow_gil=True)
        except KeyboardInterrupt:
            print("interrupted", cancelled)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "interrupted [True]"


@pytest.mark.parametrize("where", ["main swallows the first", "a leftover task ignores it"])
def test_a_second_ctrl_c_always_gets_out(where):
    proc = run_script(f"""
        import os, signal, threading, time, velmora, velmora._runner
        velmora._runner.CANCEL_GRACE = 600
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
        import os, signal, threading, velmora
        state = {"main_done": False, "seen": None}

        def handler(*args):
            state["seen"] = "after main" if state["main_done"] else "during main"

        signal.signal(signal.SIGTERM, handler)

        async def busy():
            while not state["main_done"]:
                await velmora.sleep(0)

        async def main():
            task = velmora.spawn(busy())
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGTERM)).start()
            await velmora.sleep(3)
            state["main_done"] = True
            await task

        velmora.run(main(), allow_gil=True)
        print(state["seen"])
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "during main"


@pytest.mark.parametrize("signals", [(), (signal.SIGINT,), (signal.SIGUSR2,)])
def test_run_restores_the_signal_handlers_it_replaced(signals):
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGUSR2)}

    async def main():
        return 1

    velmora.run(main(), signals=signals)
    assert {s: signal.getsignal(s) for s in before} == before


def test_signal_awaitable():
    async def main():
        waiter = velmora.spawn(_wait_signal())
        # A signal that comes before the waiter has registered is not
        # waited for by anyone: send until one arrives after it.
        async with velmora.timeout(10):
            while not waiter.done():
                os.kill(os.getpid(), signal.SIGUSR2)
                await velmora.sleep(0.05)
        return await waiter

    async def _wait_signal():
        await velmora.signal(signal.SIGUSR2)
        return "got it"

    assert velmora.run(main(), signals=[signal.SIGUSR2]) == "got it"


def test_signal_without_an_installed_handler_is_refused():
    async def main():
        with pytest.raises(RuntimeError, match="signals="):
            await velmora.signal(signal.SIGUSR2)

    velmora.run(main())


def test_no_task_is_lost_when_signals_keep_interrupting_the_loop():
    """A signal without an awaited Event interrupts the run loop's wait and
    the loop is restarted with a new worker pool; coroutines queued on the
    old workers must run on the new ones (starting child processes sets
    this off: their SIGCHLD lands on any thread)."""
    proc = run_script("""
        import signal, threading, time, velmora
        signal.signal(signal.SIGUSR1, lambda *a: None)

        async def hop(n):
            for _ in range(n):
                await velmora.checkpoint()
            return n

        async def main():
            loop = next(t for t in threading.enumerate() if t.name == "velmora-loop")
            stop = threading.Event()

            def pelt():
                while not stop.is_set():
                    try:
                        signal.pthread_kill(loop.ident, signal.SIGUSR1)
                    except ProcessLookupError:
                        return
                    time.sleep(0.0005)

            pelter = threading.Thread(target=pelt)
            pelter.start()
            try:
                tasks = [velmora.spawn(hop(300)) for _ in range(100)]
                async with velmora.timeout(30):
                    return sum(await velmora.gather(*tasks))
            finally:
                stop.set()
                pelter.join()

        print(velmora.run(main(), threads=2))
    """, timeout=90, env={"VELMORA_ALLOW_GIL": "1"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "30000"
