"""Faults from outside: descriptor and memory exhaustion, signal sockets that
misbehave, Python code the runtime calls that raises or blocks. Each gives the
documented error or report, leaves nothing half-started behind, and a later
`_run` works. Scenarios that change process limits, close descriptors under
the loop or read fd 1 run in a subprocess."""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import sys
import textwrap

import pytest

import velmora._velmora as m
from velmora_testsupport import script_env

PRELUDE = textwrap.dedent("""
    import errno, gc, os, resource, socket, sys, threading, time, types
    os.environ["VELMORA_ALLOW_GIL"] = "1"
    import velmora._velmora as m
    from velmora_testsupport import Loop, RawFd, fresh_signal_pair as signal_pair

    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    def start_loop(rt):
        return Loop(rt).start().stop

    def roundtrip(rt, n=50):
        # Coroutines, a timed wait and a callback complete on this runtime.
        done = threading.Semaphore(0)
        async def coro(i):
            await m.Waiter.checkpoint()
            await m.Event().waiter(i % 3)
            done.release()
        for i in range(n):
            rt._spawn_coro(coro(i))
        rt._call_soon(done.release)
        for _ in range(n + 1):
            assert done.acquire(timeout=30), "work did not complete"
        return True

    def run_once(rt):
        # A later _run: starts, does work, stops.
        stop = start_loop(rt)
        ok = roundtrip(rt)
        assert stop() is None
        return ok
""")


def run_script(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout,
                          env=script_env(__file__))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


# Descriptor and memory exhaustion


@pytest.mark.parametrize("free, failing", [
    (0, "epoll_create1"),
    (1, "eventfd"),
    (2, "dup of the poll descriptor"),
])
def test_descriptor_exhaustion_at_run_start_up(free, failing):
    """With `free` descriptors left, `_run` fails at `failing` with EMFILE,
    closes what it made, publishes nothing; once descriptors are back it runs."""
    out = run_script(f"""
        from velmora import _runtime
        rt = _runtime.get_runtime(_runtime.default_config(2, 1, 1, False), allow_gil=True)
        r_fd, w_fd = signal_pair(rt)
        base = open_fds()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (base + 16, hard))
        fillers = []
        while True:
            try:
                fillers.append(os.open(os.devnull, os.O_RDONLY))
            except OSError as e:
                assert e.errno == errno.EMFILE
                break
        for fd in fillers[:{free}]:
            os.close(fd)
        del fillers[:{free}]
        try:
            rt._run()
        except OSError as e:
            print(type(e).__name__, errno.errorcode[e.errno])
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        # Nothing published: no loop to register with, nothing to wake.
        try:
            m.ScheduledIO(0)
        except BaseException as e:
            print(type(e).__name__, e)
        rt._stopping = True
        rt._stopping = False
        # The poll and wake descriptors are closed; the signal pair is closed
        # only once both fileno() calls returned, i.e. by the dup failure.
        socket_pair_closed = {free} == 2
        print(open_fds() == base - (2 if socket_pair_closed else 0))
        if not socket_pair_closed:
            os.close(r_fd)
            os.close(w_fd)
        print(run_once(rt))
    """)
    assert out.stdout.splitlines() == [
        "OSError EMFILE",
        "InternalFault runtime is not running",
        "True",
        "True",
    ]


def test_scheduled_io_works_with_descriptors_exhausted():
    """Registration needs no descriptor: with none left, a ScheduledIO on an
    existing socket registers, delivers readiness and closes."""
    run_script("""
        from velmora import _runtime
        rt = _runtime.get_runtime(_runtime.default_config(2, 1, 1, False), allow_gil=True)
        stop = start_loop(rt)
        a, b = socket.socketpair()
        a.setblocking(False)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_fds() + 8, hard))
        fillers = []
        while True:
            try:
                fillers.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                break
        io = m.ScheduledIO(a.fileno())
        got = threading.Event()
        assert io._arm_r_cb(got.set) is False
        b.send(b"x")
        assert got.wait(30)
        assert a.recv(1) == b"x" and io.consume_r()
        io.close()
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        assert roundtrip(rt)
        assert stop() is None
        assert run_once(rt)
    """)


@pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")),
                    reason="the sanitizers reserve more address space than the limit")
def test_worker_thread_creation_failure_stops_the_started_workers():
    """Address space too small for the workers' stacks: `_run` raises the
    spawn fault after stopping the workers it started and emptying what it
    published; with the limit raised it runs."""
    out = run_script("""
        from velmora import _runtime
        rt = _runtime.get_runtime(_runtime.default_config(200, 1, 1, False), allow_gil=True)
        r_fd, w_fd = signal_pair(rt)
        threading.Thread(target=lambda: None).start()  # warm the thread machinery
        base_threads = threading.active_count()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        # Room for a few 2 MiB worker stacks, not for 200.
        resource.setrlimit(resource.RLIMIT_AS, (vm + 48 * 2**20, hard))
        try:
            rt._run()
        except BaseException as e:
            fault = e
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(type(fault).__name__, fault)
        try:
            m.ScheduledIO(0)
        except BaseException as e:
            print(type(e).__name__, e)
        print([os.path.exists(f"/proc/self/fd/{fd}") for fd in (r_fd, w_fd)])
        print(run_once(rt))
    """)
    assert out.stdout.splitlines() == [
        "InternalFault failed to spawn thread",
        "InternalFault runtime is not running",
        "[False, False]",
        "True",
    ]


# Signal sockets whose fileno() misbehaves


class Fileno:
    def __init__(self, value):
        self.value = value

    def fileno(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def _fresh_fds():
    a, b = socket.socketpair()
    return a.detach(), b.detach()


@pytest.mark.parametrize("side", ["r", "w"])
@pytest.mark.parametrize("value, exc, match", [
    (ValueError("no fileno"), ValueError, "no fileno"),
    ("3", TypeError, None),
    (3.0, TypeError, None),
    (None, TypeError, None),
    (-1, OverflowError, None),
    (2**32, OverflowError, "out of range integral type conversion attempted"),
    (2**70, OverflowError, None),
], ids=repr)
def test_fileno_that_raises_or_returns_garbage(side, value, exc, match):
    """Start-up fails with fileno()'s own error; the other end's descriptor
    is not taken over (fileno() did not return for both); the runtime runs
    afterwards."""
    rt = m.Runtime(1, 0, 1, False, [])
    r, w = _fresh_fds()
    good = Fileno(w if side == "r" else r)
    rt._ssock_r, rt._ssock_w = (Fileno(value), good) if side == "r" else (good, Fileno(value))
    with pytest.raises(exc, match=match):
        rt._run()
    assert os.fstat(r) and os.fstat(w)  # neither taken over
    os.close(r)
    os.close(w)
    _run_briefly(rt)


def test_missing_fileno_method():
    rt = m.Runtime(1, 0, 1, False, [])
    with pytest.raises(AttributeError):
        rt._run()  # both slots hold None
    _run_briefly(rt)


@pytest.mark.parametrize("read_end, message", [
    ("out-of-int32", "out of range integral type conversion attempted"),
    # The stale number is taken by `_run`'s own epoll instance by then.
    ("closed", r"\(os error 22\)"),
    ("regular-file", r"\(os error 1\)"),
])
def test_unusable_signal_read_descriptor(read_end, message, tmp_path):
    """A read end that cannot be registered: RuntimeError, and the write end
    (and a real read end) are closed, since `_run` owned them by then."""
    rt = m.Runtime(1, 0, 1, False, [])
    r, w = _fresh_fds()
    if read_end == "out-of-int32":
        number = 2**31
    elif read_end == "closed":
        os.close(r)
        number = r
    else:
        os.close(r)
        number = os.open(tmp_path / "f", os.O_CREAT | os.O_RDONLY)
    rt._ssock_r, rt._ssock_w = Fileno(number), Fileno(w)
    with pytest.raises(RuntimeError, match=message):
        rt._run()
    for fd in (number, w):
        if fd < 2**31:
            with pytest.raises(OSError):
                os.fstat(fd)
    if read_end == "out-of-int32":
        os.close(r)
    _run_briefly(rt)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("case", ["same-number-both-ends", "stale-read-end"])
def test_run_closes_each_descriptor_once(case, tmp_path):
    """A signal-socket number that repeats the other end, or that names a
    descriptor `_run` itself just made (the caller's was stale), is closed
    once: a second close could hit another thread's new descriptor."""
    script = PRELUDE + textwrap.dedent(f"""
        rt = m.Runtime(1, 0, 1, False, [])
        a, b = socket.socketpair()
        r, w = a.detach(), b.detach()
        if "{case}" == "same-number-both-ends":
            number = r
            rt._ssock_r = rt._ssock_w = RawFd(r)
            rt._stopping = True
        else:
            os.close(r)
            number = r  # the lowest free number: `_run`'s epoll gets it
            rt._ssock_r, rt._ssock_w = RawFd(r), RawFd(w)
        print(number, flush=True)
        for marker in (-7, -8):
            if marker == -8:
                break
            try:
                os.close(marker)
            except OSError:
                pass
            try:
                print(rt._run(), flush=True)
            except RuntimeError as e:
                print(e, flush=True)
            try:
                os.close(-8)
            except OSError:
                pass
        if "{case}" == "same-number-both-ends":
            os.close(w)
        print(run_once(rt), flush=True)
    """)
    trace = tmp_path / "trace"
    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=close", "-o", str(trace),
                           sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=120, env=script_env(__file__))
    if proc.returncode != 0 and "ptrace" in proc.stderr:
        pytest.skip("ptrace not permitted here")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    number, outcome, ran = proc.stdout.splitlines()
    assert ran == "True"
    assert outcome == ("None" if case == "same-number-both-ends" else
                       "Invalid argument (os error 22)")
    calls = trace.read_text()
    during = calls[calls.index("close(-7)"):calls.index("close(-8)")]
    # "close(N <unfinished ...>" when another thread's call interleaves.
    assert len(re.findall(rf"close\({number}[) ]", during)) == 1, during


def _run_briefly(rt):
    """A later `_run` starts and stops."""
    r, w = _fresh_fds()
    rt._ssock_r, rt._ssock_w = Fileno(r), Fileno(w)
    rt._stopping = True
    assert rt._run() is None
    rt._stopping = False
    for fd in (r, w):
        with pytest.raises(OSError):
            os.fstat(fd)  # closed by `_run`


@pytest.mark.parametrize("end", ["read", "write"])
def test_signal_socket_closed_under_the_loop(end):
    """The read end's descriptor closed while `_run` waits (or its peer, which
    makes the read end report end-of-stream): the loop keeps working, stops
    normally, and runs again."""
    out = run_script(f"""
        rt = m.Runtime(2, 1, 1, False, [])
        stop = start_loop(rt)
        time.sleep(0.05)  # let the loop reach its wait
        fd = rt._ssock_r.fd if "{end}" == "read" else rt._ssock_w.fd
        os.close(fd)
        rt._stopping = False  # a wake-up: one more iteration with the closed end
        print(roundtrip(rt))
        print(stop())
        print(run_once(rt))
    """)
    assert out.stdout.splitlines() == ["True", "None", "True"]


# Python code called by the runtime: raising, blocking, finalizers


def test_finalizers_and_callbacks_that_raise_or_block():
    """Finalizers running on workers (a callback's, a finished coroutine's
    local) and callbacks that raise or sleep 50 ms: failures are reported as
    unraisable, every other piece of work still completes, the loop stops and
    runs again."""
    out = run_script("""
        reports = []
        sys.unraisablehook = lambda u: reports.append(type(u.exc_value).__name__)
        rt = m.Runtime(2, 1, 1, False, [])
        stop = start_loop(rt)
        n = 40
        done = threading.Semaphore(0)

        class Raises:
            def __call__(self):
                done.release()
            def __del__(self):
                raise KeyError("callback finalizer")

        class Sleeps:
            def __call__(self):
                done.release()
            def __del__(self):
                time.sleep(0.05)

        class Local:
            def __del__(self):
                raise ValueError("coroutine finalizer")

        def sleeping():
            time.sleep(0.05)
            done.release()

        def raising():
            done.release()
            raise OSError("callback")

        async def coro(i):
            local = Local()
            await m.Event().waiter(i % 2)
            done.release()

        for i in range(n):
            rt._call_soon((Raises, Sleeps, lambda: sleeping, lambda: raising)[i % 4]())
            rt._call_soon_deferred(sleeping if i % 2 else raising)
            rt._spawn_coro(coro(i))
        for _ in range(3 * n):
            assert done.acquire(timeout=30)
        print(roundtrip(rt))
        print(stop())
        print(run_once(rt))
        gc.collect()
        print(sorted(set(reports)), reports.count("KeyError"), reports.count("ValueError"),
              reports.count("OSError"))
    """)
    lines = out.stdout.splitlines()
    assert lines[:3] == ["True", "None", "True"]
    # 10 raising finalizers of callbacks, 40 of coroutine locals, 10 + 20
    # raising callbacks.
    assert lines[3] == "['KeyError', 'OSError', 'ValueError'] 10 40 30"


def test_readiness_callbacks_that_raise_or_block():
    """Callbacks run on the loop's own thread: one raising is reported and the
    next events are still delivered; one sleeping 50 ms delays, not loses."""
    out = run_script("""
        from velmora import _runtime
        reports = []
        sys.unraisablehook = lambda u: reports.append(type(u.exc_value).__name__)
        rt = _runtime.get_runtime(_runtime.default_config(2, 1, 1, False), allow_gil=True)
        stop = start_loop(rt)
        pairs = [socket.socketpair() for _ in range(30)]
        fired = threading.Semaphore(0)
        def raising():
            fired.release()
            raise RuntimeError("readiness callback")
        def sleeping():
            time.sleep(0.05)
            fired.release()
        ios = []
        for i, (a, b) in enumerate(pairs):
            io = m.ScheduledIO(a.fileno())
            assert io._arm_r_cb((raising, sleeping, fired.release)[i % 3]) is False
            ios.append(io)
        for a, b in pairs:
            b.send(b"x")
        for _ in pairs:
            assert fired.acquire(timeout=30)
        print(roundtrip(rt), stop(), run_once(rt), reports.count("RuntimeError"))
    """)
    assert out.stdout.splitlines() == ["True None True 10"]


def test_teardown_drops_suspended_coroutines_whose_finalizers_raise():
    """A runtime torn down with started coroutines still queued drops them
    unrun: closing them runs their `finally`, which may raise (reported as
    unraisable) or sleep; the other runtime in the process is unaffected."""
    out = run_script("""
        reports = []
        sys.unraisablehook = lambda u: reports.append(type(u.exc_value).__name__)

        @types.coroutine
        def fair_yield():
            yield None

        async def coro(i):
            try:
                while True:
                    await fair_yield()
            finally:
                if i % 2:
                    raise ValueError("finalizer")
                time.sleep(0.05)
                print("closed", i, flush=True)

        other = m.Runtime(2, 1, 1, False, [])
        stop = start_loop(other)
        rt = m.Runtime(0, 0, 1, False, [])  # no worker: tasks stay queued
        for i in range(4):
            c = coro(i)
            assert c.send(None) is None  # started, suspended at a fair yield
            rt._spawn_coro(c)
        del c
        del rt
        gc.collect()
        print(reports)
        print(roundtrip(other), stop(), run_once(other))
    """)
    lines = out.stdout.splitlines()
    assert sorted(lines[:2]) == ["closed 0", "closed 2"]
    assert lines[2:] == ["['ValueError', 'ValueError']", "True None True"]


def test_coroutine_raising_inside_a_throw_step():
    """Aborted coroutines that answer the CancelledError with another error,
    or that raise it on: one UNHANDLED COROUTINE THROW line each on fd 1, the
    tracebacks on stderr; the workers go on and the loop runs again."""
    out = run_script("""
        from velmora import _runtime
        rt = _runtime.get_runtime(_runtime.default_config(2, 1, 1, False), allow_gil=True)
        stop = start_loop(rt)
        n = 20
        started = threading.Semaphore(0)

        async def answers_with_error(c):
            await c
            started.release()
            try:
                await m.Event().waiter(None)
            except m.CancelledError:
                raise ZeroDivisionError("in the throw step")

        async def lets_it_escape(c):
            await c
            started.release()
            await m.Event().waiter(None)

        checkpoints = []
        for i in range(n):
            c = m.Waiter.checkpoint()
            rt._spawn_coro((answers_with_error, lets_it_escape)[i % 2](c))
            checkpoints.append(c)
        for _ in range(n):
            assert started.acquire(timeout=30)
        for c in checkpoints:
            c.abort()
        print(roundtrip(rt), flush=True)
        print(stop(), run_once(rt), flush=True)
    """)
    lines = out.stdout.splitlines()
    throws = [l for l in lines if l.startswith("UNHANDLED COROUTINE THROW <coroutine object ")]
    assert len(throws) == 20 and len(lines) == 22
    assert sum("answers_with_error" in l for l in throws) == 10
    # The workers write the reports as the throw steps end: the last may come
    # after the round trip on the same workers has printed its line.
    assert [l for l in lines if l not in throws] == ["True", "None True"]
    assert out.stderr.count("ZeroDivisionError: in the throw step") == 10
    assert out.stderr.count("CancelledError: Execution aborted") >= 10


@pytest.mark.parametrize("thrown", ["abort", "refused-yield"])
def test_system_exit_from_a_throw_step_is_only_reported(thrown):
    """A coroutine that answers a thrown exception with SystemExit is reported
    like any other that ends in a throw step: the process and the worker go
    on. One worker, so the throw step runs before the round trip's tasks."""
    out = run_script(f"""
        from velmora import _runtime
        rt = _runtime.get_runtime(_runtime.default_config(1, 1, 1, False), allow_gil=True)
        stop = start_loop(rt)
        waiting = threading.Event()
        c = m.Waiter.checkpoint()

        class NotAWaiter:
            def __await__(self):
                yield self

        async def exits():
            await c
            try:
                if {thrown!r} == "abort":
                    waiting.set()
                    await m.Event().waiter(None)
                else:
                    await NotAWaiter()
            except (m.CancelledError, TypeError):
                raise SystemExit(7)

        rt._spawn_coro(exits())
        if {thrown!r} == "abort":
            assert waiting.wait(30)
            c.abort()
        print(roundtrip(rt), flush=True)
        print(stop(), run_once(rt), flush=True)
    """)
    lines = out.stdout.splitlines()
    assert len(lines) == 3 and lines[0].startswith("UNHANDLED COROUTINE THROW <coroutine object ")
    assert lines[1:] == ["True", "None True"]
    assert "SystemExit: 7" in out.stderr


@pytest.mark.parametrize("context", [False, True])
def test_interpreter_exit_while_workers_run_python(context):
    """The process exits with the loop running and workers busy in calls that
    detach and attach again. CPython ends such a thread with pthread_exit
    once finalization has begun; unwinding the runtime's frames then must not
    touch Python objects without a thread state (which was a fatal error)."""
    code = PRELUDE + textwrap.dedent(f"""
        rt = m.Runtime(2, 2, 1, {context}, [])  # with a context: steps enter it
        signal_pair(rt)
        threading.Thread(target=rt._run, daemon=True).start()
        running = threading.Semaphore(0)

        @types.coroutine
        def fair_yield():
            yield None

        async def busy():
            running.release()
            while True:
                rt._spawn_blocking(len, ())  # waits for the queue detached
                time.sleep(0)
                rt._sig_wfd = object()  # the swap waits for readers detached
                await fair_yield()

        for _ in range(8):
            rt._spawn_coro(busy())
        for _ in range(8):
            running.acquire()
        print("exiting", flush=True)
    """)
    for _ in range(8):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60, env=script_env(__file__))
        assert proc.returncode == 0 and proc.stdout == "exiting\n", proc.stderr[-3000:]
