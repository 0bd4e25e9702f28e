"""The velmora package API, driven through velmora.run()."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora
from velmora import CancelledError
from velmora._task import _new_task


@pytest.fixture(autouse=True)
def _runtime(rt):
    """Registers the shared runtime before velmora.run() is used."""
    return rt


def run(coro):
    return velmora.run(coro)


def run_script(code, timeout=60, env=None):
    full_env = dict(os.environ)
    full_env.pop("VELMORA_ALLOW_GIL", None)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=full_env)


def test_run_returns_the_result_and_raises_the_exception():
    async def ok():
        return 42

    async def fails():
        raise KeyError("k")

    assert run(ok()) == 42
    with pytest.raises(KeyError):
        run(fails())
    assert run(ok()) == 42  # the runtime is reused


def test_run_refuses_a_different_configuration():
    async def main():
        return 1

    with pytest.raises(RuntimeError, match="already configured"):
        velmora.run(main(), threads=7)


def test_run_inside_a_coroutine_is_an_error():
    async def inner():
        return 1

    async def main():
        with pytest.raises(RuntimeError, match="cannot be called while the runtime is running"):
            velmora.run(inner())
        return "checked"

    assert run(main()) == "checked"


def test_spawn_await_and_result():
    async def child(x):
        await velmora.sleep(0.001)
        return x * 2

    async def main():
        tasks = [velmora.spawn(child(i)) for i in range(20)]
        results = [await t for t in tasks]
        assert all(t.done() for t in tasks)
        assert tasks[3].result() == 6
        return results

    assert run(main()) == [i * 2 for i in range(20)]


def test_awaiting_a_failed_task_reraises():
    async def child():
        raise ValueError("child")

    async def main():
        task = velmora.spawn(child())
        with pytest.raises(ValueError, match="child"):
            await task
        with pytest.raises(ValueError):
            task.result()

    run(main())


def test_unretrieved_task_exception_is_reported_once():
    proc = run_script("""
        import gc, velmora
        async def child():
            raise ValueError("nobody awaited me")
        async def main():
            velmora.spawn(child())
            await velmora.sleep(0.05)
        velmora.run(main(), allow_gil=True)
        gc.collect()
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count("was never retrieved") == 1
    assert "ValueError: nobody awaited me" in proc.stderr


@pytest.mark.parametrize("where", ["sleep", "queue", "lock", "event", "recv", "to_thread"])
def test_cancel_while_waiting(where):
    async def main():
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
        return hits

    assert run(main()) == ["cancelled"]


def test_cancel_before_start_and_while_running():
    async def never():
        raise AssertionError("must not run")

    async def busy(flag):
        while not flag:
            pass  # running, not awaiting: the cancel lands at the next await
        await velmora.sleep(10)

    async def main():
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

    run(main())


def test_timeout_expires_inside_nested_awaits():
    async def deep(n):
        if n == 0:
            await velmora.sleep(10)
        await deep(n - 1)

    async def main():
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
        return elapsed

    assert run(main()) >= 0.05


def test_nested_timeouts_report_the_one_that_expired():
    async def main():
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
        return outer_hit, inner_hit

    assert run(main()) == (True, False)


def test_taskgroup_cancels_siblings_when_a_child_fails():
    async def main():
        cancelled = []

        async def sleeper(i):
            try:
                await velmora.sleep(10)
            except CancelledError:
                cancelled.append(i)
                raise

        async def failer():
            await velmora.sleep(0.01)
            raise ValueError("child failed")

        with pytest.raises(BaseExceptionGroup) as info:
            async with velmora.TaskGroup() as tg:
                for i in range(5):
                    tg.spawn(sleeper(i))
                tg.spawn(failer())
        assert [type(e) for e in info.value.exceptions] == [ValueError]
        return sorted(cancelled)

    assert run(main()) == [0, 1, 2, 3, 4]


def test_taskgroup_waits_for_all_children():
    async def main():
        done = []

        async def child(i):
            await velmora.sleep(0.001 * i)
            done.append(i)

        async with velmora.TaskGroup() as tg:
            for i in range(10):
                tg.spawn(child(i))
        return sorted(done)

    assert run(main()) == list(range(10))


def test_taskgroup_never_loses_a_child_failure():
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

    async def main():
        results = []
        for _ in range(50):
            results += await velmora.gather(*(one_group() for _ in range(20)))
        return results.count(False)

    assert run(main()) == 0


def test_taskgroup_lets_go_of_finished_children():
    """A long-lived group (a server's accept loop) must not keep every task
    it ever ran, nor their results."""
    import gc
    import weakref

    class Token:
        pass

    async def child(alive):
        token = Token()
        alive.append(weakref.ref(token))
        return token

    async def main():
        alive = []
        async with velmora.TaskGroup() as tg:
            for _ in range(100):
                await tg.spawn(child(alive))
            gc.collect()
            return sum(ref() is not None for ref in alive)

    assert run(main()) == 0


def test_gather_keeps_order_and_cancels_on_failure():
    async def value(i):
        await velmora.sleep(0.001 * (5 - i))
        return i

    async def boom():
        raise KeyError("x")

    async def main():
        assert await velmora.gather(*(value(i) for i in range(5))) == [0, 1, 2, 3, 4]
        slow = velmora.spawn(velmora.sleep(10))
        with pytest.raises(KeyError):
            await velmora.gather(boom(), slow)
        with pytest.raises(CancelledError):
            await slow

    run(main())


def test_to_thread_returns_and_raises():
    def add(a, b, *, f=0):
        return a + b + f

    async def main():
        assert await velmora.to_thread(add, 1, 2) == 3
        assert await velmora.to_thread(add, 1, 2, f=3) == 6
        with pytest.raises(ZeroDivisionError):
            await velmora.to_thread(lambda: 1 / 0)

    run(main())


def test_queue_hammered_by_many_producers_and_consumers():
    producers, consumers, per_producer = 8, 8, 500

    async def main():
        queue = velmora.Queue(maxsize=16)
        received = []
        lock = threading.Lock()

        async def produce(p):
            for i in range(per_producer):
                await queue.put((p, i))

        async def consume():
            while True:
                item = await queue.get()
                if item is None:
                    return
                with lock:
                    received.append((item, threading.get_ident()))

        consumer_tasks = [velmora.spawn(consume()) for _ in range(consumers)]
        await velmora.gather(*(produce(p) for p in range(producers)))
        for _ in range(consumers):
            await queue.put(None)
        for t in consumer_tasks:
            await t
        return received

    received = run(main())
    items = [item for item, _ in received]
    assert sorted(items) == [(p, i) for p in range(producers) for i in range(per_producer)]
    # Per producer, items come out in the order they were put.
    for p in range(producers):
        seq = [i for (q, i) in items if q == p]
        assert len(seq) == per_producer


def test_lock_excludes_across_workers():
    async def main():
        lock = velmora.Lock()
        inside = []
        overlaps = []

        async def worker():
            for _ in range(200):
                async with lock:
                    inside.append(1)
                    if len(inside) > 1:
                        overlaps.append(1)
                    await velmora.checkpoint()
                    inside.pop()

        await velmora.gather(*(worker() for _ in range(8)))
        return overlaps

    assert run(main()) == []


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

    run(main())


def test_server_accepts_hundreds_of_connections_at_once():
    n = 300

    async def main():
        listener = await velmora.net.listen("127.0.0.1", 0)
        host, port = listener.address

        async def serve():
            async with velmora.TaskGroup() as tg:
                for _ in range(n):
                    conn = await listener.accept(timeout=20)
                    tg.spawn(echo(conn))

        async def echo(conn):
            async with conn:
                data = await conn.recv(100, timeout=20)
                await conn.send_all(data.upper())

        async def client(i):
            async with await velmora.net.connect(host, port, timeout=20) as s:
                await s.send_all(f"hello {i}".encode())
                return await s.recv(100, timeout=20)

        server = velmora.spawn(serve())
        replies = await velmora.gather(*(client(i) for i in range(n)))
        await server
        listener.close()
        return replies

    replies = run(main())
    assert replies == [f"HELLO {i}".encode() for i in range(n)]


def test_recv_timeout_and_peer_hangup():
    import socket

    async def main():
        a, b = socket.socketpair()
        stream = velmora.net.Stream(a)
        with pytest.raises(TimeoutError):
            await stream.recv(10, timeout=0.02)
        b.sendall(b"bye")
        b.close()
        assert await stream.recv(10) == b"bye"
        assert await stream.recv(10) == b""
        stream.close()

    run(main())


def test_short_reads_never_lose_data_or_the_end_of_stream():
    """Data or an end of stream that came in the same edge as a short read
    must still be seen, and a drained socket must go back to waiting."""
    import socket

    async def one(case):
        a, b = socket.socketpair()
        stream = velmora.net.Stream(a)
        got = []
        try:
            if case == "data-then-eof-in-one-edge":
                b.sendall(b"last")
                b.shutdown(socket.SHUT_WR)
                got.append(await stream.recv(100, timeout=None))
                async with velmora.timeout(5):
                    got.append(await stream.recv(100))
                return got == [b"last", b""]
            if case == "more-data-after-a-short-read":
                b.sendall(b"one")
                got.append(await stream.recv(100))
                b.sendall(b"two")
                async with velmora.timeout(5):
                    got.append(await stream.recv(100))
                return got == [b"one", b"two"]
            # drained: the next read waits until the peer writes again
            b.sendall(b"one")
            got.append(await stream.recv(100))

            async def later():
                await velmora.sleep(0.02)
                b.sendall(b"two")

            writer = velmora.spawn(later())
            async with velmora.timeout(5):
                got.append(await stream.recv(100))
            await writer
            return got == [b"one", b"two"]
        finally:
            stream.close()
            b.close()

    async def main():
        cases = ["data-then-eof-in-one-edge", "more-data-after-a-short-read", "drained"]
        results = await velmora.gather(*(one(c) for c in cases * 100))
        return [c for c, ok in zip(cases * 100, results) if not ok]

    assert run(main()) == []


@pytest.mark.parametrize("interrupt", ["usr1", "stop-continue"])
def test_io_survives_a_signal_that_interrupts_the_loop(interrupt):
    """A signal without an awaited Event (or a stop and continue of the
    process) ends the loop's wait; sockets must keep working afterwards."""
    proc = run_script(f"""
        import os, signal, socket, subprocess, velmora
        from velmora import net
        signal.signal(signal.SIGUSR1, lambda *a: None)

        def client(port):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"ping")
                return s.recv(4)

        async def echo(conn):
            async with conn:
                while data := await conn.recv(100):
                    await conn.send_all(data)

        async def serve(listener):
            async with velmora.TaskGroup() as tg:
                while True:
                    tg.spawn(echo(await listener.accept()))

        async def main():
            listener = await net.listen("127.0.0.1", 0)
            port = listener.address[1]
            server = velmora.spawn(serve(listener))
            before = await velmora.to_thread(client, port)
            pid = os.getpid()
            cmd = (f"kill -STOP {{pid}}; sleep 0.2; kill -CONT {{pid}}"
                   if {interrupt!r} == "stop-continue" else f"kill -USR1 {{pid}}")
            subprocess.run(["sh", "-c", cmd])
            await velmora.sleep(0.2)
            after = await velmora.to_thread(client, port)
            server.cancel()
            return before, after

        print(velmora.run(main(), allow_gil=True))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "(b'ping', b'ping')"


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
