#!/usr/bin/env python3
"""Leak check for velmora._velmora: runs every public operation many times
and shows that memory does not grow with the number of iterations.

For each case the operation runs `--warmup` iterations, then `--batches`
batches of `--iterations` each. After every batch the collector runs and three
gauges are read:

  objects  len(gc.get_objects()): objects tracked by the cyclic collector
           (coroutines, frames, lists, dicts, contexts, exceptions...)
  blocks   sys.getallocatedblocks(): every live interpreter allocation,
           including the module's own objects (Event, Waiter, Result,
           ScheduledIO, Runtime), which the collector does not track
  heap     bytes in use by malloc (glibc mallinfo2): the native records
           (tasks, wait states, registrations, readiness records)
  fds      open descriptors (epoll, eventfd and socket descriptors of `_run`
           and its error paths)
  children child processes not yet reaped (velmora.process)

A case leaks when the median growth per batch exceeds the tolerance for a
gauge: --per-iter objects/blocks per iteration (default 0.01, one leaked
object per 100 iterations), --heap-per-iter bytes per iteration (default
8, but never less than 16 KiB per batch: see HEAP_FLOOR), and no descriptor
or child process at all. A real leak loses at least one object or one small record per iteration,
so it shows in every batch; one-off growth (a table resize, an interned
string, a thread's malloc arena) shows in one batch and not in the median.

Known design properties, not leaks (`--known` runs the cases that show them):
  * Stale registrations. A wait that ends some other way (timeout, another
    event, abort) leaves its registration queued on each Event it waited on,
    holding the wait state and with it the coroutine, until that Event is
    next set. A long-lived Event that is waited on with timeouts and never
    set therefore grows by one registration per wait; the next set() releases
    them all. The `stale_registrations` case shows the growth and checks that
    one set() gives everything back.
  * Pending timer entries hold their wait state until the deadline passes,
    even when the wait ended earlier; the timed cases here use deadlines of
    at most a millisecond and let them pass before measuring.
  * A coroutine that waits forever on an Event that nothing else references
    is kept alive by the registration cycle (Event -> wait -> coroutine ->
    Event); Event is not tracked by the cyclic collector.

Usage: tools/leakcheck.py [--quick] [--iterations N] [--batches B] [CASE...]
Exit status 0 when no case leaks, 1 otherwise. `--list` lists the cases.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import gc
import io
import os
import signal
import socket
import statistics
import sys
import threading
import time
import types
from dataclasses import dataclass
from typing import Any, Callable

os.environ.setdefault("VELMORA_ALLOW_GIL", "1")

import velmora._velmora as m  # noqa: E402
from velmora import _runtime  # noqa: E402

# The loop runner the tests use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from velmora_testsupport import Loop, child_pids, fresh_signal_pair  # noqa: E402

# Measurement


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def _heap_reader() -> Callable[[], int] | None:
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _MallInfo2

    def read() -> int:
        info = fn()
        return info.uordblks + info.hblkhd

    return read


_heap = _heap_reader()


def settle() -> None:
    # Deferred releases (the concurrent maps' reclamation, workers finishing
    # their last task) happen shortly after the operation returns.
    time.sleep(0.02)
    for _ in range(3):
        gc.collect()


def gauges() -> dict[str, int]:
    settle()
    out = {"objects": len(gc.get_objects()), "blocks": sys.getallocatedblocks()}
    if _heap is not None:
        out["heap"] = _heap()
    out["fds"] = len(os.listdir("/proc/self/fd"))
    out["children"] = len(child_pids())
    return out


# Runtime under test


class Countdown:
    """Counts completions reported from worker or blocking threads."""

    def __init__(self) -> None:
        self.cv = threading.Condition()
        self.count = 0

    def hit(self) -> None:
        with self.cv:
            self.count += 1
            self.cv.notify_all()

    def wait_for(self, target: int, timeout: float = 60) -> None:
        with self.cv:
            if not self.cv.wait_for(lambda: self.count >= target, timeout):
                raise SystemExit(f"leakcheck: stuck at {self.count}/{target} completions")


@types.coroutine
def suspend(waiter):
    return (yield waiter)


@types.coroutine
def fair_yield():
    yield None


class _Sink(io.TextIOBase):
    def write(self, s: str) -> int:
        return len(s)


@contextlib.contextmanager
def quiet():
    """Sends fd 1 (unhandled-coroutine lines), sys.stderr (tracebacks) and
    unraisable reports away while a case that produces them runs."""
    sys.stdout.flush()
    saved_fd = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    saved_err, saved_hook = sys.stderr, sys.unraisablehook
    sys.stderr = _Sink()
    sys.unraisablehook = lambda _info: None
    try:
        yield
    finally:
        sys.stderr, sys.unraisablehook = saved_err, saved_hook
        os.dup2(saved_fd, 1)
        os.close(saved_fd)


def wait_set(*events: m.Event, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    for e in events:
        while not e.is_set():
            if time.monotonic() > deadline:
                raise SystemExit("leakcheck: an Event was not set in time")
            time.sleep(0.0002)


# Cases. Each takes the runtime and a count and runs the operation that many
# times; work handed to the runtime is finished before it returns.

CHUNK = 500  # in-flight coroutines / jobs at most


@dataclass
class Case:
    name: str
    fn: Callable[[m.Runtime, int], None]
    scale: float = 1.0     # fraction of --iterations (for slow operations)
    known: bool = False    # a documented design property, run with --known
    noisy: bool = False    # prints by design: output is silenced
    warmup: float = 1.0    # warm-up length in batches (thread start-up caches fill slowly)
    heap_floor: int = 0    # heap growth per batch below which no leak is reported (0: HEAP_FLOOR)


CASES: dict[str, Case] = {}


def case(scale: float = 1.0, known: bool = False, noisy: bool = False, warmup: float = 1.0,
         heap_floor: int = 0):
    def register(fn):
        CASES[fn.__name__] = Case(fn.__name__, fn, scale, known, noisy, warmup, heap_floor)
        return fn
    return register


def chunks(n: int):
    while n > 0:
        k = min(n, CHUNK)
        yield k
        n -= k


def in_chunks(n: int, start: Callable[[int], Any], done: Countdown,
              then: Callable[[list[Any]], Any] | None = None) -> None:
    """Calls `start(i)` for n items, a chunk at a time, each chunk waited
    for through `done` before the next (bounded memory in flight). After
    starting a chunk, `then` gets what its `start` calls returned (the
    objects that let it finish: Events to set, checkpoints to abort)."""
    total = 0
    for k in chunks(n):
        made = [start(i) for i in range(k)]
        if then is not None:
            then([x for x in made if x is not None])
        total += k
        done.wait_for(total)


def set_all(events: list[Any]) -> None:
    for e in events:
        e.set()


def expect(exc_type, fn, *args, **kwargs) -> None:
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise SystemExit(f"leakcheck: {fn!r} did not raise {exc_type.__name__}")


@case()
def runtime_construct(rt, n):
    for i in range(n):
        signals = ([2, 15], b"\x02\x0f", bytearray(b"\x0a"), (1, 2, 3), range(4))[i % 5]
        r = m.Runtime(i % 4, 2, 30, bool(i & 1), signals)
        r._sigset


@case()
def runtime_properties(rt, n):
    r = m.Runtime(1, 1, 1, True, [])
    marker = object()
    for i in range(n):
        r._closed = bool(i & 1)
        r._sig_listening = not r._closed
        r._stopping = False
        r._sig_wfd = marker
        r._ssock_r = [i]
        r._ssock_w = None
        (r._clock, r._context, r._sigset, r._sig_wfd, r._ssock_r, r._ssock_w, r._stopping)
        assert m.get_runtime() is rt


@case(scale=0.25)
def sig_add_rem(rt, n):
    r = m.Runtime(0, 0, 1, False, [])
    for i in range(n):
        r._sig_add(i % 256)
        if i % 3 == 0:
            r._sig_add(i % 256)  # replaces the entry
        r._sig_rem(i % 256)
        r._sig_rem((i + 7) % 256)  # usually absent


@case()
def event_ops(rt, n):
    for i in range(n):
        e = m.Event()
        e.set()
        e.set()
        e.is_set()
        e.clear()
        e.waiter(None)
        e.waiter(i)


@case()
def waiter_ops(rt, n):
    e1, e2 = m.Event(), m.Event()
    for i in range(n):
        w = m.Waiter(e1, e2, e1)
        assert w.__await__() is w
        next(w)
        c = m.Waiter.checkpoint()
        c.abort()
        c.abort()
        m.Waiter().abort()
        try:
            w.send(i)
        except StopIteration:
            pass
        try:
            w.throw(ValueError("x"))
        except ValueError:
            pass
        try:
            w.throw(KeyError)
        except KeyError:
            pass
        try:
            w.throw(5)
        except TypeError:
            pass


@case()
def result_ops(rt, n):
    payload = object()
    for i in range(n):
        r = m.Result(i % 4)
        for k in range(i % 4):
            r.store(payload, k)
            r.store([k])
        r.fetch()
        m.Result().store(i, None)


@case()
def bad_input(rt, n):
    r = m.Runtime(0, 0, 1, False, [])
    e = m.Event()
    res = m.Result(2)
    for i in range(n):
        expect(OverflowError, m.Runtime, -1, 1, 1, True, [])
        expect(TypeError, m.Runtime, 1, 1, 1, 1, [])
        expect(TypeError, m.Runtime, 1, 1, 1, True, "ab")
        expect(OverflowError, m.Runtime, 1, 1, 1, True, [300])
        expect(TypeError, m.Runtime, 1, 1, 1, True, 5)
        expect(TypeError, m.Runtime, 1, 1)
        expect(TypeError, setattr, r, "_closed", 1)
        expect(OverflowError, r._sig_add, 256)
        expect(TypeError, r._sig_rem, "x")
        expect(OverflowError, e.waiter, -1)
        expect(TypeError, m.Waiter, e, 1)
        expect(TypeError, m.Waiter, e, x=e)
        expect(BaseException, res.store, 1, 5)  # the internal fault
        expect(TypeError, m.Result, "2")
        expect(TypeError, m.set_runtime, object())
        expect(RuntimeError, m.set_runtime, rt)  # GIL detected, or already registered
        expect(TypeError, r._spawn_blocking)
        expect(TypeError, r._spawn_coro)
        expect(OverflowError, m.ScheduledIO, 2**31)


@case()
def spawn_and_finish(rt, n):
    done = Countdown()

    async def quick():
        done.hit()

    async def yielding():
        await fair_yield()
        await m.Waiter()
        await m.Waiter.checkpoint()
        done.hit()
        return [1, 2]

    in_chunks(n, lambda i: rt._spawn_coro(quick() if i & 1 else yielding()), done)


@case(noisy=True)
def coroutine_errors(rt, n):
    done = Countdown()

    async def raises():
        done.hit()
        raise ValueError("unhandled")

    async def refuses_cancel():
        try:
            await suspend(m.Waiter.checkpoint())
            await suspend("not a waiter")  # the TypeError is thrown in here
        finally:
            done.hit()

    in_chunks(n, lambda i: rt._spawn_coro(raises() if i & 1 else refuses_cancel()), done)


@case(noisy=True)
def callbacks(rt, n):
    done = Countdown()

    def ok():
        done.hit()

    def raises():
        done.hit()
        raise RuntimeError("callback")

    in_chunks(n, lambda i: (rt._call_soon if i & 1 else rt._call_soon_deferred)(
        raises if i % 3 == 0 else ok), done)


@case()
def event_waits(rt, n):
    done = Countdown()

    async def one(e):
        await e.waiter(None)
        done.hit()

    async def many(a, b):
        assert await m.Waiter(a, b, a) == [None, None, None]
        done.hit()

    def start(i):
        if i & 1:
            e = m.Event()
            rt._spawn_coro(one(e))
            return (e,)
        a, b = m.Event(), m.Event()
        if i % 4 == 0:
            a.set()  # already set: fires while registering
        rt._spawn_coro(many(a, b))
        return a, b

    in_chunks(n, start, done, lambda made: set_all([e for pair in made for e in pair]))


@case()
def timed_waits(rt, n):
    done = Countdown()

    async def times_out(e, t):
        await e.waiter(t)
        done.hit()

    async def event_first(e):
        await e.waiter(1000)
        done.hit()

    def start(i):
        e = m.Event()
        if i & 1:
            rt._spawn_coro(times_out(e, i % 3 * 300))
            return None
        rt._spawn_coro(event_first(e))
        return e

    in_chunks(n, start, done, set_all)
    time.sleep(0.005)  # let the remaining deadlines pass


@case()
def aborts(rt, n):
    done = Countdown()
    started = Countdown()

    async def aborted(c, e):
        await c
        started.hit()
        try:
            await e.waiter(None)
        except m.CancelledError:
            done.hit()

    async def aborted_early(c):
        try:
            await c
        except m.CancelledError:
            done.hit()

    async def renews_checkpoint(e):
        # A task that takes a fresh checkpoint, as cancellation scopes do.
        await m.Waiter.checkpoint()
        await m.Waiter(e, e)
        await m.Waiter.checkpoint()
        done.hit()

    expected_started = [0]

    def start(i):
        c = m.Waiter.checkpoint()
        if i % 3 == 0:
            rt._spawn_coro(aborted(c, m.Event()))
            expected_started[0] += 1
            return c
        if i % 3 == 1:
            c.abort()
            rt._spawn_coro(aborted_early(c))
        else:
            e = m.Event()
            e.set()
            rt._spawn_coro(renews_checkpoint(e))
        return None

    def abort_started(checkpoints):
        started.wait_for(expected_started[0])
        for c in checkpoints:
            c.abort()

    in_chunks(n, start, done, abort_started)


def _spin(n):
    total = 0
    for i in range(n):
        total += i
    return total


def _fails(x):
    raise KeyError(x)


@case(scale=0.5)
def blocking_calls(rt, n):
    for k in chunks(n):
        replies = []
        for i in range(k):
            if i % 4 == 0:
                reply = rt._spawn_blocking(_fails, i)
            elif i % 4 == 1:
                reply = rt._spawn_blocking(f=_spin, n=50)
            elif i % 4 == 2:
                reply = rt._spawn_blocking(_spin, 2000)
                reply[0].abort()
            else:
                reply = rt._spawn_blocking(divmod, i, 7)
            replies.append(reply)
        for ctl, event, result in replies:
            wait_set(event)
            failed, value = result.fetch()
            ctl.abort()


@case(scale=0.5)
def blocking_waits(rt, n):
    done = Countdown()

    async def awaits_job(i):
        ctl, event, result = rt._spawn_blocking(_spin, i % 50)
        await event.waiter(None)
        assert result.fetch() == [False, _spin(i % 50)]
        done.hit()

    in_chunks(n, lambda i: rt._spawn_coro(awaits_job(i)), done)


@case(scale=0.25)
def scheduled_io(rt, n):
    done = Countdown()

    async def reader(io, sock):
        while True:
            w = io._arm_r(None if done.count & 1 else 20_000)
            if w is not None:
                await w
            try:
                data = sock.recv(16)
            except BlockingIOError:
                io.clear_r()
                continue
            io.consume_r()
            assert data == b"ping"
            break
        done.hit()

    total = 0
    remaining = n
    while remaining > 0:
        k = min(remaining, 100)  # descriptors in flight
        remaining -= k
        pairs = []
        for _ in range(k):
            a, b = socket.socketpair()
            a.setblocking(False)
            b.setblocking(False)
            io = m.ScheduledIO(a.fileno())
            rt._spawn_coro(reader(io, a))
            pairs.append((a, b, io))
        for _, b, _ in pairs:
            b.send(b"ping")
        total += k
        done.wait_for(total)
        for a, b, io in pairs:
            io._arm_w(None)
            io.consume_w()
            io.close()
            io.close()
            a.close()
            b.close()
    time.sleep(0.025)  # let the remaining deadlines pass


@case(scale=0.25, noisy=True)
def readiness_callbacks(rt, n):
    done = Countdown()

    def raises():
        done.hit()
        raise OSError("callback")

    total = 0
    remaining = n
    while remaining > 0:
        k = min(remaining, 100)
        remaining -= k
        pairs = []
        for i in range(k):
            a, b = socket.socketpair()
            io = m.ScheduledIO(a.fileno())
            if not io._arm_r_cb(raises if i & 1 else done.hit):
                pairs.append((a, b, io, i))
            else:
                done.hit()  # already readable (never, on a fresh pair)
                pairs.append((a, b, io, i))
            io._arm_w_cb(lambda: None)
        for a, b, io, i in pairs:
            if i & 2:
                io.close()  # runs the armed callback on a worker
            else:
                b.send(b"x")
        total += k
        done.wait_for(total)
        for a, b, io, _ in pairs:
            io.close()
            a.close()
            b.close()


@case(scale=0.05, warmup=3)
def run_start_stop(rt, n):
    for i in range(n):
        r = m.Runtime(1 + i % 2, 1, 1, bool(i & 1), [])
        r._spawn_coro(_finishes())
        r._call_soon(lambda: None)
        fresh_signal_pair(r)
        r._stopping = True
        r._run()
        if i % 2:
            fresh_signal_pair(r)
            r._run()  # a runtime runs again


async def _finishes():
    pass


@case(scale=0.05, warmup=3)
def run_shutdown_with_registrations(rt, n):
    """The registered loop stopped and started again while descriptors are
    registered and armed; shutdown releases them without waking anything."""
    loop = CURRENT_LOOP
    sockets = []
    for i in range(n):
        a, b = socket.socketpair()
        io = m.ScheduledIO(a.fileno())
        io._arm_r(None)
        io._arm_w_cb(lambda: None)
        io._arm_r_cb(lambda: None)
        del io  # dropped without close: stays registered until shutdown
        sockets.append((a, b))
        if len(sockets) == 10:
            loop.stop()
            loop.start()
            for a, b in sockets:
                a.close()
                b.close()
            sockets.clear()
    loop.stop()
    loop.start()
    for a, b in sockets:
        a.close()
        b.close()


class Fileno:
    """A signal-socket stand-in whose fileno() gives `value` or raises it."""

    def __init__(self, value) -> None:
        self.value = value

    def fileno(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@case(scale=0.1, warmup=3)
def run_start_failures(rt, n):
    """`_run` refused at start-up: every descriptor it made is closed."""
    r = m.Runtime(1, 0, 1, False, [])
    r._stopping = True  # should a start-up succeed, it stops at once
    for i in range(n):
        a, b = socket.socketpair()
        bad = (Fileno(ValueError("fileno")), Fileno("3"), Fileno(-1), Fileno(2**40),
               Fileno(2**31))[i % 5]
        if i & 1:
            r._ssock_r, r._ssock_w = bad, Fileno(b.fileno())
        else:
            r._ssock_r, r._ssock_w = Fileno(a.fileno()), bad
        try:
            r._run()  # a write end of 2**31 is never used, so that start succeeds
        except (ValueError, TypeError, OverflowError, RuntimeError):
            pass
        r._ssock_r = r._ssock_w = None
        # `_run` owns the numbers once both calls returned: forget what it closed.
        for s in (a, b):
            try:
                os.fstat(s.fileno())
            except OSError:
                s.detach()
            s.close()
    fresh_signal_pair(r)
    r._run()  # still runs


@case(scale=0.25)
def scheduled_io_refused(rt, n):
    """ScheduledIO refused by epoll: nothing stays registered."""
    with open(__file__, "rb") as regular:  # epoll refuses regular files
        for i in range(n):
            expect(RuntimeError, m.ScheduledIO, regular.fileno() if i & 1 else 10**6)
            a, b = socket.socketpair()
            io = m.ScheduledIO(a.fileno())
            expect(RuntimeError, m.ScheduledIO, a.fileno())  # already registered
            io.close()
            a.close()
            b.close()


@case(scale=0.1)
def blocking_thread_churn(rt, n):
    """Blocking threads that retire after every job (idle timeout 0)."""
    r = m.Runtime(0, 2, 0, True, [])
    for k in chunks(n):
        replies = [r._spawn_blocking(_spin, i % 10) for i in range(k)]
        for _, event, _ in replies:
            wait_set(event)
    time.sleep(0.05)  # the last threads retire


def _package_case(rt: m.Runtime, n: int, one: Callable[[int], Any],
                  in_flight: int = CHUNK) -> None:
    """Runs the coroutine `one(i)` n times, `in_flight` at a time; a failure
    inside ends the leak check with its traceback."""
    done = Countdown()
    failures: list[BaseException] = []

    async def wrapped(i: int) -> None:
        try:
            await one(i)
        except BaseException as e:
            failures.append(e)
        finally:
            done.hit()

    total = 0
    while total < n:
        k = min(n - total, in_flight)
        for i in range(k):
            rt._spawn_coro(wrapped(total + i))
        total += k
        done.wait_for(total)
        if failures:
            raise failures[0]


@case(scale=0.2)
def package_tasks(rt, n):
    """velmora tasks: named, with a done callback, spawned and awaited (done
    and pending, returning and failing), gathered with a failing child, and
    cancelled while awaiting another task; none stays among the live tasks."""
    import velmora
    from velmora._task import live_tasks

    async def child(i: int) -> tuple[int, int]:
        if i % 3 == 0:
            await velmora.sleep(0)
        if i % 5 == 0:
            raise ValueError(i)
        return (i, i)

    async def one(i: int) -> None:
        task = velmora.spawn(child(i), name=f"child-{i}")
        task.add_done_callback(lambda t: None)
        try:
            assert await task == (i, i)
        except ValueError:
            pass
        try:
            await velmora.gather(child(i), child(i + 1), child(i + 2))
        except ValueError:
            pass
        gate = velmora.Event()
        slow = velmora.spawn(gate.wait())

        async def awaiting() -> None:
            await slow

        waiting = velmora.spawn(awaiting())
        await velmora.sleep(0)
        waiting.cancel()
        try:
            await waiting
        except velmora.CancelledError:
            pass
        gate.set()
        await slow

    _package_case(rt, n, one)
    # A gather that failed fast has cancelled the other children without
    # waiting for them: the last few may still be ending on a worker.
    deadline = time.monotonic() + 10
    while live_tasks() and time.monotonic() < deadline:
        time.sleep(0.001)
    assert live_tasks() == [], live_tasks()[:5]


@case(scale=0.05)
def net_unix_udp(rt, n):
    """Unix stream sockets and UDP sockets opened, used and closed, with the
    error paths (a path too long, a bad size, a closed socket)."""
    from velmora import net

    path = f"/tmp/velmora-leakcheck-{os.getpid()}.sock"

    async def one(i: int) -> None:
        if i % 2:
            listener = await net.listen_unix(path, replace=True)
            async with listener, await net.connect_unix(path) as c:
                async with await listener.accept() as s:
                    await c.send_all(b"ping")
                    assert await s.recv(10) == b"ping"
            try:
                await net.connect_unix("/tmp/" + "x" * 200)
            except OSError:
                pass
            return
        async with await net.bind_udp("127.0.0.1", 0) as server:
            async with await net.connect_udp(*server.address) as client:
                await client.send(b"ping")
                data, addr = await server.recv_from(10)
                await server.send_to(data, addr)
                assert await client.recv(10) == b"ping"
                try:
                    await client.recv(-1)
                except ValueError:
                    pass
        try:
            await server.recv_from(10)
        except OSError:
            pass

    _package_case(rt, n, one, in_flight=1)  # the Unix listeners share one path


@case(scale=0.01)
def process_children(rt, n):
    """Children run to completion with captured output and input, killed
    and reaped through Process, refused before starting (no program), and
    cancelled while they run: no descriptor and no unreaped child may stay
    behind."""
    import velmora
    from velmora import process

    async def one(i: int) -> None:
        kind = i % 4
        if kind == 0:
            done = await process.run(["cat"], input=b"x" * 100, capture_output=True)
            assert done.stdout == b"x" * 100
        elif kind == 1:
            async with await process.open(["sleep", "30"], stdin=process.PIPE,
                                          stdout=process.PIPE) as proc:
                proc.kill()
            assert proc.returncode == -9
        elif kind == 2:
            try:
                await process.run(["/nonexistent/program"])
            except FileNotFoundError:
                pass
        else:
            task = velmora.spawn(process.run(["sleep", "30"], capture_output=True))
            await velmora.sleep(0.005)
            task.cancel()
            try:
                await task
            except velmora.CancelledError:
                pass

    _package_case(rt, n, one)


_TLS_CONTEXTS: list[Any] = []


def _tls_contexts() -> tuple[Any, Any]:
    """A server context with a self-signed certificate made once with
    `openssl req`, and a client context that trusts it."""
    import shutil
    import ssl
    import subprocess
    import tempfile

    if not _TLS_CONTEXTS:
        openssl = shutil.which("openssl")
        if openssl is None:
            raise RuntimeError("the tls case needs the openssl command")
        directory = tempfile.mkdtemp(prefix="velmora-leakcheck-")
        cert, key = os.path.join(directory, "c.pem"), os.path.join(directory, "c.key")
        subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        server = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server.load_cert_chain(cert, key)
        client = ssl.create_default_context(cafile=cert)
        _TLS_CONTEXTS[:] = [server, client]
    return _TLS_CONTEXTS[0], _TLS_CONTEXTS[1]


# OpenSSL's per-thread state and malloc's per-thread arenas fill over the
# first few hundred handshakes on each worker: a long warm-up, and a heap
# floor of 64 KiB per batch (OpenSSL's caches still move the C heap by tens
# of KiB in the short --quick batches; objects, blocks and descriptors are
# checked as everywhere).
@case(scale=0.02, warmup=10.0, heap_floor=64 * 1024)
def tls_streams(rt, n):
    """TLS listeners and streams: a handshake, an echo and a close_notify;
    a client that does not trust the server (a failed handshake on both
    sides); a listener closed with a handshake still in progress."""
    import ssl

    import velmora
    from velmora import net

    server_ctx, client_ctx = _tls_contexts()
    untrusting = ssl.create_default_context()

    async def one(i: int) -> None:
        async with await net.listen("127.0.0.1", 0, ssl=server_ctx,
                                    handshake_timeout=5) as listener:
            host, port = listener.address
            kind = i % 3
            if kind == 0:
                async with await net.connect(host, port, ssl=client_ctx,
                                             server_hostname="localhost") as c:
                    async with await listener.accept() as s:
                        await c.send_all(b"ping")
                        assert await s.recv(10) == b"ping"
            elif kind == 1:
                try:
                    await net.connect(host, port, ssl=untrusting, server_hostname="localhost")
                except ssl.SSLError:
                    pass
            else:
                # A plain TCP client that never starts its handshake.
                async with await net.connect(host, port):
                    await velmora.sleep(0.005)

    _package_case(rt, n, one, in_flight=4)


@case(known=True)
def stale_registrations(rt, n):
    """Waits with a timeout on one long-lived Event that is never set: each
    leaves a registration behind (by design) until the Event is set."""
    done = Countdown()
    long_lived = m.Event()

    async def times_out():
        await long_lived.waiter(0)
        done.hit()

    before = gauges()
    total = 0
    for k in chunks(n):
        for _ in range(k):
            rt._spawn_coro(times_out())
        total += k
        done.wait_for(total)
    grown = gauges()
    long_lived.set()
    after = gauges()
    print(f"  stale registrations: +{grown['blocks'] - before['blocks']} blocks over {n} waits; "
          f"after set(): {after['blocks'] - before['blocks']:+d}")
    if after["blocks"] - before["blocks"] > max(64, n // 100):
        raise SystemExit("leakcheck: set() did not release the stale registrations")


CURRENT_LOOP: Loop | None = None

# Malloc's bookkeeping and records whose release waits for a grace period
# move the heap gauge by a few KiB per batch whatever its length (seen up to
# about 9 KiB with 500 iterations and with 5,000 alike). Below this the
# heap gauge cannot tell a leak from that; --quick batches (a few hundred
# iterations) then only catch leaks of tens of bytes per iteration, full
# runs (20,000) still catch one byte per iteration.
HEAP_FLOOR = 16 * 1024


def run_case(c: Case, rt: m.Runtime, iterations: int, batches: int, warmup: int,
             per_iter: float, heap_per_iter: float) -> bool:
    n = max(1, int(iterations * c.scale))
    ctx = quiet() if c.noisy else contextlib.nullcontext()
    t0 = time.monotonic()
    with ctx:
        c.fn(rt, max(1, int(warmup * c.scale * c.warmup)))
        samples = [gauges()]
        for _ in range(batches):
            c.fn(rt, n)
            samples.append(gauges())
    elapsed = time.monotonic() - t0
    ok = True
    parts = []
    for key in samples[0]:
        deltas = [b[key] - a[key] for a, b in zip(samples, samples[1:])]
        median = statistics.median(deltas)
        heap_floor = c.heap_floor or HEAP_FLOOR
        # Other threads (blocking threads retiring, the loop) move the
        # block count by up to a few dozen per batch; a leak of one block in
        # 16 iterations still shows above that.
        count_floor = max(64, n // 16)
        limit = {"heap": max(heap_per_iter * n, heap_floor), "fds": 0, "children": 0}.get(key,
                                                                       max(per_iter * n, count_floor))
        leaked = median > limit
        ok &= not leaked
        parts.append(f"{key} {deltas}{' LEAK' if leaked else ''}")
    rate = (batches * n + int(warmup * c.scale * c.warmup)) / elapsed
    print(f"{'ok  ' if ok else 'FAIL'} {c.name:34s} n={n:<6d} {rate:9.0f} ops/s  " +
          "  ".join(parts), flush=True)
    return ok


def main(argv: list[str] | None = None) -> int:
    global CURRENT_LOOP
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("cases", nargs="*", help="cases to run (default: all)")
    p.add_argument("--iterations", type=int, default=20000, help="iterations per batch")
    p.add_argument("--batches", type=int, default=5)
    p.add_argument("--warmup", type=int, default=None, help="default: one batch")
    p.add_argument("--quick", action="store_true", help="reduced counts (CI)")
    p.add_argument("--per-iter", type=float, default=0.01)
    p.add_argument("--heap-per-iter", type=float, default=8.0)
    p.add_argument("--known", action="store_true", help="also run the design-property cases")
    p.add_argument("--list", action="store_true")
    args = p.parse_args(argv)
    if args.list:
        for c in CASES.values():
            print(c.name + (" (known)" if c.known else ""))
        return 0
    if args.quick:
        args.iterations, args.batches = min(args.iterations, 2000), min(args.batches, 4)
    warmup = args.iterations if args.warmup is None else args.warmup
    names = args.cases or [c.name for c in CASES.values() if args.known or not c.known]
    unknown = [n for n in names if n not in CASES]
    if unknown:
        p.error(f"unknown case(s): {', '.join(unknown)}")

    threads = min(4, os.cpu_count() or 1)
    rt = _runtime.get_runtime(_runtime.default_config(threads, 4, 30, True), allow_gil=True)
    # The run loop's threads inherit this mask. A child that exits while
    # Popen's vfork has every signal blocked in its spawning thread leaves
    # its SIGCHLD pending; it then interrupts the loop's epoll_wait, and `_run`
    # returns as after any unregistered signal (ending this check's loop).
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    CURRENT_LOOP = Loop(rt).start()
    failed = []
    try:
        for name in names:
            if not run_case(CASES[name], rt, args.iterations, args.batches, warmup,
                            args.per_iter, args.heap_per_iter):
                failed.append(name)
    finally:
        CURRENT_LOOP.stop()
    if failed:
        print(f"leaking: {', '.join(failed)}")
        return 1
    print(f"no leaks in {len(names)} cases")
    return 0


if __name__ == "__main__":
    sys.exit(main())
