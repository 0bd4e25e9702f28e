"""Worker pool, run loop and coroutine stepping, on unregistered runtimes
(running a Runtime needs no registration)."""

import asyncio
import contextvars
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import velmora._velmora as m
from velmora_testsupport import (Loop, fresh_signal_pair, run_until, running, script_env,
                                 spawn_and_wait)


def run_once(rt):
    """One `_run` that stops as soon as it has started its workers."""
    fresh_signal_pair(rt)
    rt._stopping = True
    assert rt._run() is None
    rt._stopping = False


class Done:
    """Counts completions and waits for an expected number."""

    def __init__(self, expected):
        self.expected = expected
        self.count = 0
        self.lock = threading.Lock()
        self.event = threading.Event()

    def hit(self):
        with self.lock:
            self.count += 1
            if self.count == self.expected:
                self.event.set()

    def wait(self, timeout=20):
        assert self.event.wait(timeout), f"{self.count}/{self.expected} finished"


@types.coroutine
def fair_yield():
    """Yields None once (the fairness yield); returns what is sent back."""
    return (yield None)


@pytest.mark.parametrize("threads", [1, 4])
def test_coroutines_run_to_completion(threads):
    done = Done(2000)

    async def work(i):
        for _ in range(i % 3):
            await fair_yield()
        done.hit()

    with running(threads) as rt:
        for i in range(2000):
            rt._spawn_coro(work(i))
        done.wait()
    assert done.count == 2000


def test_fairness_yield_goes_behind_the_global_queue_and_resends():
    order = []
    rt = m.Runtime(1, 1, 1, False, [])

    async def first():
        order.append("A1")
        value = await fair_yield()
        order.append(("A2", value))

    async def second():
        order.append("B")

    rt._spawn_coro(first())
    rt._spawn_coro(second())
    loop = Loop(rt).start()
    try:
        run_until(lambda: len(order) == 3)
    finally:
        loop.stop()
    assert order == ["A1", "B", ("A2", None)]


def test_foreign_awaitable_gets_a_catchable_type_error():
    outcome = []
    done = threading.Event()
    foreign_loop = asyncio.new_event_loop()

    async def coro():
        fut = asyncio.Future(loop=foreign_loop)
        try:
            await fut
        except TypeError as e:
            outcome.append(str(e))
        done.set()

    try:
        with running() as rt:
            rt._spawn_coro(coro())
            assert done.wait(10)
    finally:
        foreign_loop.close()
    msg = outcome[0]
    assert msg.startswith("cannot await <Future pending> on the velmora runtime: coroutines may "
                          "only yield velmora `Waiter` objects (a stock `asyncio.Future` yields "
                          "itself and is not drivable here)")


def run_script(code, timeout=60):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=script_env(__file__))
    assert proc.returncode == 0, proc.stderr
    return proc


def test_unhandled_errors_are_reported_on_stdout_and_stderr():
    proc = run_script("""
        import asyncio, sys, time
        import velmora._velmora as m
        from velmora_testsupport import Loop
        rt = m.Runtime(1, 1, 1, False, [])
        loop = Loop(rt).start()
        async def fails():
            raise ValueError("boom-send")
        async def fails_after_throw():
            await asyncio.Future(loop=asyncio.new_event_loop())
        rt._spawn_coro(fails())
        time.sleep(0.2)
        rt._spawn_coro(fails_after_throw())
        time.sleep(0.2)
        loop.stop()
        print("end", flush=True)
    """)
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("UNHANDLED COROUTINE ERROR <coroutine object fails at 0x")
    assert lines[1].startswith(
        "UNHANDLED COROUTINE THROW <coroutine object fails_after_throw at 0x")
    assert lines[2] == "end"
    assert "ValueError: boom-send" in proc.stderr
    assert "TypeError: cannot await <Future pending>" in proc.stderr


def test_unprintable_coroutine_repr():
    proc = run_script("""
        import sys, time, types
        import velmora._velmora as m
        from velmora_testsupport import Loop
        class Coro:
            def __repr__(self):
                raise RuntimeError("no repr")
            def send(self, value):
                raise KeyError("send failed")
            def __iter__(self):
                return self
            def __next__(self):
                return self.send(None)
        rt = m.Runtime(1, 1, 1, False, [])
        loop = Loop(rt).start()
        rt._spawn_coro(Coro())
        time.sleep(0.3)
        loop.stop()
    """)
    assert proc.stdout.splitlines()[0] == "UNHANDLED COROUTINE ERROR <unprintable Coro object>"


def test_failing_callback_is_unraisable_and_the_worker_goes_on():
    seen = []
    done = threading.Event()
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        with running(1) as rt:
            rt._call_soon(lambda: 1 / 0)
            rt._call_soon(done.set)
            assert done.wait(10)
    finally:
        sys.unraisablehook = old
    assert seen == [ZeroDivisionError]


def test_call_soon_from_a_worker_runs_next_on_the_same_worker():
    idents = []
    done = threading.Event()

    def inner():
        idents.append(threading.get_ident())
        done.set()

    def outer():
        idents.append(threading.get_ident())
        rt._call_soon(inner)

    with running(1) as rt:
        rt._call_soon(outer)
        assert done.wait(10)
    assert idents[0] == idents[1]


def test_stopping_set_at_entry_returns_at_once():
    rt = m.Runtime(2, 1, 1, False, [])
    run_once(rt)
    run_once(rt)


def test_zero_threads_keep_tasks_queued():
    ran = threading.Event()
    rt = m.Runtime(0, 1, 1, False, [])
    rt._call_soon(ran.set)
    loop = Loop(rt).start(wait_started=False)
    loop.stop()
    assert not ran.is_set()


def test_work_queued_between_runs_is_run_by_the_next_run():
    rt = m.Runtime(2, 1, 1, False, [])
    ran = []
    run_once(rt)
    for i in range(50):
        rt._call_soon_deferred(lambda i=i: ran.append(i))
    assert ran == []
    run_once(rt)  # workers drain what they find before they stop
    loop = Loop(rt).start()
    try:
        run_until(lambda: len(ran) == 50)
    finally:
        loop.stop()
    assert sorted(ran) == list(range(50))


def test_stopping_from_another_thread_ends_a_blocked_loop():
    rt = m.Runtime(2, 1, 1, False, [])
    loop = Loop(rt).start()
    run_until(lambda: loop.thread.is_alive())
    loop.stop(timeout=5)


def test_unregistered_signal_interrupting_the_wait_ends_run():
    rt = m.Runtime(1, 1, 1, False, [])
    old = signal.signal(signal.SIGUSR1, lambda *a: None)
    try:
        loop = Loop(rt).start()
        # Signal the loop thread itself (until its wait is interrupted): with
        # nothing registered, the interrupted wait ends _run with None.
        while loop.thread.is_alive():
            signal.pthread_kill(loop.thread.ident, signal.SIGUSR1)
            loop.thread.join(0.05)
        assert loop.error is None
    finally:
        signal.signal(signal.SIGUSR1, old)


@pytest.mark.parametrize("ssock, exc", [
    (None, AttributeError),
    ("fileno-raises", ZeroDivisionError),
    ("fileno-negative", OverflowError),
    ("fileno-huge", OverflowError),
    ("fileno-str", TypeError),
])
def test_bad_signal_socket_fails_run(ssock, exc):
    class Sock:
        def __init__(self, fn):
            self.fileno = fn

    table = {
        None: None,
        "fileno-raises": Sock(lambda: 1 / 0),
        "fileno-negative": Sock(lambda: -1),
        "fileno-huge": Sock(lambda: 2**32),
        "fileno-str": Sock(lambda: "3"),
    }
    rt = m.Runtime(1, 1, 1, False, [])
    rt._ssock_r = table[ssock]
    rt._ssock_w = table[ssock]
    with pytest.raises(exc):
        rt._run()
    # Nothing is left published: the runtime can run normally afterwards.
    run_once(rt)


def test_context_rules():
    var = contextvars.ContextVar("var", default="unset")
    seen = []
    done = threading.Event()

    @types.coroutine
    def foreign():
        yield "not a waiter"  # refused: the TypeError comes back as a throw step

    async def coro():
        seen.append(var.get())         # the spawner's value
        var.set("changed-in-send")
        await fair_yield()
        seen.append(var.get())         # kept across send steps
        try:
            await foreign()
        except TypeError:
            var.set("changed-in-throw")  # made inside the throw step: discarded
            await fair_yield()
        seen.append(var.get())
        done.set()

    with running(1) as rt:
        var.set("spawner")
        rt._spawn_coro(coro())
        assert done.wait(10)
    assert seen == ["spawner", "changed-in-send", "changed-in-send"]
    assert var.get() == "spawner"


def test_without_context_the_coroutine_sees_the_worker_context():
    var = contextvars.ContextVar("var2", default="default")
    seen = []
    done = threading.Event()

    async def coro():
        seen.append(var.get())
        done.set()

    with running(1, context=False) as rt:
        var.set("spawner")
        rt._spawn_coro(coro())
        assert done.wait(10)
    assert seen == ["default"]


def test_many_threads_spawning_at_once_run_each_coroutine_exactly_once():
    n_threads, per_thread = 16, 500
    counts = [0] * (n_threads * per_thread)
    lock = threading.Lock()
    done = Done(len(counts))

    async def work(i):
        for _ in range(i % 2):
            await fair_yield()
        with lock:
            counts[i] += 1
        done.hit()

    with running(4) as rt:
        barrier = threading.Barrier(n_threads)

        def spawner(t):
            barrier.wait()
            for k in range(per_thread):
                rt._spawn_coro(work(t * per_thread + k))

        threads = [threading.Thread(target=spawner, args=(t,)) for t in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.wait(60)
    assert counts == [1] * len(counts)


def test_spawning_from_workers_under_load_loses_nothing():
    total = 5000
    done = Done(total)

    async def child():
        done.hit()

    async def parent(rt, n):
        for _ in range(n):
            rt._spawn_coro(child())
            await fair_yield()

    with running(4) as rt:
        for _ in range(10):
            rt._spawn_coro(parent(rt, total // 10))
        done.wait(60)


def test_fairness_yield_resends_the_value_that_resumed_the_step():
    e1, e2 = m.Event(), m.Event()
    seen = []
    done = threading.Event()

    @types.coroutine
    def gen():
        first = yield m.Waiter(e1, e2)  # resumed with the list of results
        again = yield None               # the same step is queued again...
        seen.append((first, again))      # ...and sends the same value
        done.set()

    async def coro():
        await gen()

    with running(1) as rt:
        rt._spawn_coro(coro())
        e1.set()
        e2.set()
        assert done.wait(10)
    assert seen == [([None, None], [None, None])]


@pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")),
                    reason="the sanitizers reserve more address space than the limit, and "
                    "abort when their own set-up of a new thread fails")
def test_failed_worker_start_stops_the_started_ones_and_can_run_later():
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import resource
        import velmora._velmora as m
        from velmora_testsupport import Loop, fresh_signal_pair
        rt = m.Runtime(256, 1, 1, False, [])
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        # Room for a few 2 MiB worker stacks, not for 256 of them.
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, hard))
        fresh_signal_pair(rt)
        try:
            rt._run()
        except BaseException as e:
            print(type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        loop = Loop(rt).start()  # the same runtime, nothing left published
        loop.stop()
        print("later run ok")
    """)], capture_output=True, text=True, timeout=60, env=script_env(__file__))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines == ["InternalFault failed to spawn thread", "later run ok"], proc.stdout


def test_registrations_survive_a_run_that_a_signal_ended(rt):
    """An interrupted `_run` keeps descriptor registrations: the next `_run`
    registers them again and a waiting coroutine still gets its readiness."""
    import socket
    a, b = socket.socketpair()
    a.setblocking(False)
    woke = threading.Event()
    old = signal.signal(signal.SIGUSR1, lambda *args: None)
    try:
        loop = Loop(rt).start()
        holder = {}

        async def reader():
            holder["io"] = io = m.ScheduledIO(a.fileno())
            waiter = io._arm_r()
            holder["armed"] = True
            await waiter
            woke.set()

        rt._spawn_coro(reader())
        run_until(lambda: holder.get("armed"))
        while loop.thread.is_alive():  # interrupt the loop thread's own wait
            signal.pthread_kill(loop.thread.ident, signal.SIGUSR1)
            loop.thread.join(0.05)
        assert loop.error is None and not woke.is_set()
        loop = Loop(rt).start()
        b.send(b"x")
        assert woke.wait(10)
        holder["io"].close()
        loop.stop()
    finally:
        signal.signal(signal.SIGUSR1, old)
        a.close()
        b.close()


def interrupt(loop):
    """Signals the loop thread until its `_run` returns (ended by a signal
    that dispatched nothing, so the registrations are kept)."""
    while loop.thread.is_alive():
        signal.pthread_kill(loop.thread.ident, signal.SIGUSR1)
        loop.thread.join(0.05)
    assert loop.error is None


def test_carried_registration_whose_number_was_reused_is_dropped(rt):
    """A registration kept over an interrupted `_run` whose descriptor was
    closed behind its back, the number then reused for another socket, is
    dropped at the next start (its armed callback woken, as close does)
    instead of taking over that socket, which then registers normally."""
    import socket
    from io_helpers import Calls, socketpair
    a, b = socketpair()
    c, d = socketpair()
    old = signal.signal(signal.SIGUSR1, lambda *args: None)
    try:
        loop = Loop(rt).start()
        spawn_and_wait(rt, m.Waiter.checkpoint())  # running: poll_fd is published
        stale = m.ScheduledIO(a.fileno())
        woken = Calls()
        assert stale._arm_r_cb(woken) is False
        interrupt(loop)
        number = a.fileno()
        a.close()
        os.dup2(c.fileno(), number)  # the number now names another socket
        loop = Loop(rt).start()
        spawn_and_wait(rt, m.Waiter.checkpoint())
        fresh = m.ScheduledIO(number)
        woken.wait()
        got = Calls()
        assert fresh._arm_r_cb(got) is False
        d.send(b"x")
        got.wait()
        time.sleep(0.05)
        assert woken.count == 1 and got.count == 1
        assert stale._arm_r_cb(lambda: None) is True  # closed
        fresh.close()
        os.close(number)
    finally:
        if loop.thread.is_alive():
            loop.stop()
        signal.signal(signal.SIGUSR1, old)
        for s in (b, c, d):
            s.close()


def test_closes_racing_a_restart_leave_nothing_in_epoll():
    """Stress: many interrupted runs, each followed by a restart while other
    threads close half of the kept registrations. After every start-up the
    closed ones are out of the new epoll instance (one left in would report
    a freed record's address) and the kept ones are in it, as the kernel's
    own listing of the instance shows. In a subprocess: a fault there must
    fail this test, not end the test run."""
    code = """
        import os, random, signal, socket, sys, threading, time
        import velmora._velmora as m
        from velmora import _runtime
        from velmora_testsupport import Loop, spawn_and_wait

        ROUNDS, SOCKETS, CLOSERS = 150, 256, 4
        rt = _runtime.get_runtime(_runtime.default_config(2, 1, 1, False), allow_gil=True)
        signal.signal(signal.SIGUSR1, lambda *args: None)
        pairs = [socket.socketpair() for _ in range(SOCKETS)]
        fds = [a.fileno() for a, b in pairs]

        def watched():
            found = set()
            for name in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink(f"/proc/self/fd/{name}") != "anon_inode:[eventpoll]":
                        continue
                    with open(f"/proc/self/fdinfo/{name}") as info:
                        found.update(int(l.split()[1]) for l in info if l.startswith("tfd:"))
                except OSError:
                    pass
            return found

        def interrupt(loop):
            while loop.thread.is_alive():
                signal.pthread_kill(loop.thread.ident, signal.SIGUSR1)
                loop.thread.join(0.001)
            assert loop.error is None

        def closer(ios, share, go, seed):
            rng = random.Random(seed)
            go.wait()
            for fd in share:
                until = time.perf_counter() + rng.random() * 4e-5
                while time.perf_counter() < until:
                    pass
                ios[fd].close()

        rng = random.Random(14)
        loop = Loop(rt).start()
        spawn_and_wait(rt, m.Waiter.checkpoint())  # running: poll_fd is published
        ios = {fd: m.ScheduledIO(fd) for fd in fds}
        for r in range(ROUNDS):
            interrupt(loop)
            doomed = rng.sample(fds, SOCKETS // 2)
            go = threading.Event()
            threads = [threading.Thread(target=closer, args=(ios, doomed[i::CLOSERS], go, r * 8 + i))
                       for i in range(CLOSERS)]
            for t in threads:
                t.start()
            go.set()
            loop = Loop(rt).start()
            for t in threads:
                t.join(30)
            spawn_and_wait(rt, m.Waiter.checkpoint())  # start-up is over
            seen = watched()
            stale = sorted(fd for fd in doomed if fd in seen)
            lost = sorted(fd for fd in fds if fd not in doomed and fd not in seen)
            assert not stale and not lost, (r, stale, lost)
            for fd in doomed:
                ios[fd] = m.ScheduledIO(fd)
        loop.stop()
        print("ok")
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=110, env=script_env(__file__))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == "ok\n"


def test_a_task_looping_on_the_fairness_yield_stays_on_its_worker():
    """A lone task yielding in a loop takes its own turn back: the idle
    worker is not woken for each turn, to take it over (the task then bounced
    between the threads) or to find it gone and sleep again (a wake-up and a
    sleep per turn)."""
    proc = run_script("""
        import velmora

        async def main():
            before = velmora.metrics()
            for _ in range(20000):
                await velmora.sleep(0)
            after = velmora.metrics()
            runs = [a - b for a, b in zip(after.tasks_run_per_worker,
                                          before.tasks_run_per_worker)]
            print(after.parks - before.parks, min(runs))

        velmora.run(main(), threads=2, allow_gil=True)
    """)
    parks, elsewhere = map(int, proc.stdout.split())
    # Bouncing gives the other worker about half the turns. On a loaded
    # machine it may rightly take some while the task's own worker is
    # preempted (3,380 of 20,000 seen once), so the bound leaves room.
    assert parks < 500 and elsewhere < 5000, proc.stdout


def test_tasks_that_yield_in_a_loop_run_on_both_workers():
    """Two busy tasks yielding in turn spread over both workers: a yield
    that leaves work waiting in the global queue still wakes the idle one."""
    proc = run_script("""
        import threading, velmora

        seen = set()

        # Turns long enough that, with the GIL, the run outlasts the
        # interpreter's switch interval: the woken worker gets to run.
        async def busy():
            for _ in range(3000):
                sum(range(2000))
                seen.add(threading.get_ident())
                await velmora.sleep(0)

        async def main():
            await velmora.gather(busy(), busy())

        velmora.run(main(), threads=2, allow_gil=True)
        print(len(seen))
    """)
    assert proc.stdout.strip() == "2", proc.stdout
