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


def test_streams_from_an_earlier_run_fail_at_once():
    proc = run_script("""
        import socket, velmora
        from velmora import net
        kept = {}

        async def first():
            a, b = socket.socketpair()
            kept["stream"], kept["peer"] = net.Stream(a), b
            kept["listener"] = await net.listen("127.0.0.1", 0)

        async def second():
            out = []
            for what, op in [("recv", lambda: kept["stream"].recv(10, timeout=1)),
                             ("send", lambda: kept["stream"].send_all(b"x")),
                             ("accept", lambda: kept["listener"].accept(timeout=1))]:
                try:
                    await op()
                    out.append(what + " worked")
                except RuntimeError as e:
                    out.append(what + (" refused" if "earlier" in str(e) else " " + str(e)))
            return out

        velmora.run(first(), allow_gil=True)
        print(velmora.run(second(), allow_gil=True))
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['recv refused', 'send refused', 'accept refused']"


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


def test_cancelled_to_thread_calls_that_have_not_started_never_start():
    started = []
    lock = threading.Lock()
    release = threading.Event()

    def call(i):
        with lock:
            started.append(i)
        release.wait(10)

    async def main():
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
        return begun, len(started)

    begun, total = velmora.run(main())
    assert total == begun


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

def test_send_all_sends_any_bytes_like_object_byte_exact():
    data = array.array("i", range(2 * 1024 * 1024))  # 8 MiB of 4-byte items
    expected = data.tobytes()

    def drain(sock, n):
        got = bytearray()
        while len(got) < n:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        return bytes(got)

    async def main():
        a, b = socket.socketpair()
        stream = net.Stream(a)
        try:
            reader = velmora.spawn(velmora.to_thread(drain, b, len(expected)))
            await stream.send_all(data, timeout=30)
            got = await reader
            strided = memoryview(b"abcdef")[::2]
            try:
                await stream.send_all(strided)
                odd = drain(b, 3)
            except TypeError:
                odd = "refused"
            return got == expected, odd
        finally:
            stream.close()
            b.close()

    assert velmora.run(main()) in [(True, b"ace"), (True, "refused")]


def test_several_acceptors_share_one_listener():
    """Each of several tasks waiting in accept() on one listener gets a
    connection (the engine keeps one waiter per direction)."""
    n = 4

    async def main():
        listener = await net.listen("127.0.0.1", 0)
        port = listener.address[1]

        async def acceptor():
            conn = await listener.accept()
            async with conn:
                await conn.send_all(b"hi")

        def client():
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                return s.recv(2)

        try:
            async with velmora.timeout(20):
                acceptors = [velmora.spawn(acceptor()) for _ in range(n)]
                await velmora.sleep(0.05)  # all of them wait in accept()
                replies = await velmora.gather(*(velmora.to_thread(client) for _ in range(n)))
                await velmora.gather(*acceptors)
        finally:
            listener.close()
        return replies

    assert velmora.run(main()) == [b"hi"] * n


def test_two_readers_of_one_stream_are_served_or_refused_clearly():
    async def main():
        a, b = socket.socketpair()
        stream = net.Stream(a)
        outcomes = []

        async def reader():
            try:
                outcomes.append(await stream.recv(1))
            except RuntimeError as e:
                outcomes.append("refused" if "Stream" in str(e) else str(e))

        try:
            async with velmora.timeout(10):
                tasks = [velmora.spawn(reader()) for _ in range(2)]
                await velmora.sleep(0.05)
                b.sendall(b"xy")
                for t in tasks:
                    await t
        finally:
            stream.close()
            b.close()
        return sorted(map(str, outcomes))

    assert velmora.run(main()) in [["b'x'", "b'y'"], ["b'x'", "refused"]]


def test_two_senders_on_one_stream_never_interleave():
    chunk = 4 * 1024 * 1024

    def drain(sock):
        got = bytearray()
        while part := sock.recv(1 << 20):
            got += part
        return bytes(got)

    async def main():
        a, b = socket.socketpair()
        stream = net.Stream(a)
        outcomes = []

        async def sender(byte):
            try:
                await stream.send_all(byte * chunk, timeout=30)
                outcomes.append(byte)
            except RuntimeError as e:
                outcomes.append("refused" if "Stream" in str(e) else str(e))

        try:
            async with velmora.timeout(30):
                reader = velmora.spawn(velmora.to_thread(drain, b))
                tasks = [velmora.spawn(sender(x)) for x in (b"a", b"b")]
                for t in tasks:
                    await t
                stream.close()
                got = await reader
        finally:
            stream.close()
            b.close()
        runs = [got[i:i + chunk] for i in range(0, len(got), chunk)]
        return "refused" in outcomes, all(len(set(r)) == 1 for r in runs), len(got)

    refused, clean, size = velmora.run(main())
    assert clean and size == (1 if refused else 2) * chunk


def test_stream_edge_cases():
    async def main():
        a, b = socket.socketpair()
        stream = net.Stream(a)
        out = []
        async with velmora.timeout(10):
            out.append(await stream.recv(0))

            async def closer():
                await velmora.sleep(0.05)
                stream.close()

            velmora.spawn(closer())
            try:
                await stream.recv(10)
            except OSError as e:
                out.append("closed" in str(e))
            try:
                await stream.recv(10)
            except OSError as e:
                out.append("closed" in str(e))
            listener = await net.listen("127.0.0.1", 0)
            listener.close()
            try:
                await listener.accept()
            except OSError as e:
                out.append("closed" in str(e))
        b.close()
        return out

    assert velmora.run(main()) == [b"", True, True, True]


# --- smaller faults -------------------------------------------------------------

def test_bad_arguments_fail_clearly(capfd):
    async def main():
        out = []
        for what, call in [("sleep(None)", lambda: velmora.sleep(None)),
                           ("sleep('1')", lambda: velmora.sleep("1")),
                           ("timeout(None)", lambda: velmora.timeout(None)),
                           ("Queue('x')", lambda: velmora.Queue("x")),
                           ("spawn(None)", lambda: velmora.spawn(None))]:
            try:
                aw = call()
                if hasattr(aw, "__await__"):
                    await aw
                out.append(what + " accepted")
            except TypeError:
                out.append(what + " TypeError")
        return out

    assert velmora.run(main()) == [
        "sleep(None) TypeError", "sleep('1') TypeError", "timeout(None) TypeError",
        "Queue('x') TypeError", "spawn(None) TypeError"]
    gc.collect()
    assert "Exception ignored" not in capfd.readouterr().err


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


def test_lock_under_stress_keeps_exclusion_and_strands_no_waiter():
    """Fast-path acquires and releases race with queued, handed-over and
    cancelled waiters on every worker."""
    rounds, workers = 2000, 8

    async def main():
        lock = velmora.Lock()
        state = {"inside": 0, "overlaps": 0, "count": 0}

        async def worker():
            for i in range(rounds):
                async with lock:
                    state["inside"] += 1
                    if state["inside"] > 1:
                        state["overlaps"] += 1
                    state["count"] += 1
                    if i % 5 == 0:
                        await velmora.sleep(0)
                    state["inside"] -= 1

        async def victim():
            while True:
                async with lock:
                    await velmora.sleep(0)

        async with velmora.timeout(120):
            victims = [velmora.spawn(victim()) for _ in range(4)]
            await velmora.gather(*(worker() for _ in range(workers)))
            for v in victims:
                v.cancel()
            for v in victims:
                with pytest.raises(CancelledError):
                    await v
            async with lock:  # nothing stranded: the lock is free again
                pass
        return state["overlaps"], state["count"], lock.locked()

    assert velmora.run(main()) == (0, rounds * workers, False)


def test_many_ping_pong_pairs_lose_no_wake_up_and_leave_room_for_timers():
    """Resumed tasks stay on the worker that resumed them unless work is
    queued there; no wake-up may be lost, and timers (queued globally) must
    still fire while the pairs keep the workers busy."""
    pairs, trips = 40, 3000

    async def pair():
        ping, pong = velmora.Event(), velmora.Event()
        counts = [0, 0]

        async def other():
            for _ in range(trips):
                await ping.wait()
                ping.clear()
                counts[1] += 1
                pong.set()

        task = velmora.spawn(other())
        for _ in range(trips):
            ping.set()
            await pong.wait()
            pong.clear()
            counts[0] += 1
        await task
        return counts

    async def ticker(stop):
        ticks = 0
        while not stop.is_set():
            await velmora.sleep(0.001)
            ticks += 1
        return ticks

    async def main():
        stop = velmora.Event()
        async with velmora.timeout(120):
            tick = velmora.spawn(ticker(stop))
            results = await velmora.gather(*(pair() for _ in range(pairs)))
            stop.set()
            return results, await tick

    results, ticks = velmora.run(main())
    assert results == [[trips, trips]] * pairs
    assert ticks > 0


@pytest.mark.parametrize("signals", [(), (signal.SIGINT,), (signal.SIGUSR2,)])
def test_run_restores_the_signal_handlers_it_replaced(signals):
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGUSR2)}

    async def main():
        return 1

    velmora.run(main(), signals=signals)
    assert {s: signal.getsignal(s) for s in before} == before
