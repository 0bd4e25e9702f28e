#!/usr/bin/env python3
"""Soak run for velmora._velmora: a randomized, seeded mix of spawns, fair
yields, checkpoints, Event waits, multi-event waits, timeouts, aborts,
callbacks, blocking calls and socket I/O across all workers, for a bounded
time, checking invariants as it goes:

  * every wait resumes its coroutine exactly once (per-wait counts; a wait
    without timeout or abort resumes only once its Events are set; a
    multi-event wait resumes with one None per event);
  * an abort resumes with CancelledError only when it was asked for;
  * every byte written into a socket pair is read once, in order;
  * every blocking job runs once and its result is delivered once;
  * every callback runs once;
  * no coroutine ends with an unhandled error (nothing on fd 1), and
    everything started finishes (a watchdog fails a run that stops making
    progress, i.e. a lost wake-up).

The seed picks the sequence of scenarios and their parameters; the threads
interleave as they will. A failure prints the seed and exits 1.

Usage: tools/soak.py [--seconds 120] [--seed N] [--threads N] [--inflight N]
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import socket
import sys
import tempfile
import threading
import time
import traceback
import types

os.environ.setdefault("VELMORA_ALLOW_GIL", "1")

import velmora._velmora as m  # noqa: E402
from velmora import _runtime  # noqa: E402

# The loop runner the tests use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from velmora_testsupport import Loop  # noqa: E402


class SoakFailure(Exception):
    pass


class State:
    """Counters and checks shared by every thread of the run."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.failures: list[str] = []
        self.resumes: dict[int, int] = {}
        self.next_wait = 0
        self.inflight: dict[int, str] = {}
        self.started = 0
        self.finished = 0
        self.stats = collections.Counter()
        self.progress = time.monotonic()

    def fail(self, message: str) -> None:
        with self.lock:
            self.failures.append(message)
            self.cv.notify_all()

    def count(self, key: str, n: int = 1) -> None:
        with self.lock:
            self.stats[key] += n

    def new_wait(self) -> int:
        with self.lock:
            self.next_wait += 1
            self.resumes[self.next_wait] = 0
            return self.next_wait

    def resumed(self, wid: int) -> None:
        with self.lock:
            self.resumes[wid] += 1
            self.stats["waits"] += 1
            if self.resumes[wid] != 1:
                self.failures.append(f"wait {wid} resumed {self.resumes[wid]} times")
            else:
                del self.resumes[wid]

    def begin(self, sid: int, name: str) -> None:
        with self.lock:
            self.inflight[sid] = name
            self.started += 1

    def end(self, sid: int) -> None:
        with self.lock:
            del self.inflight[sid]
            self.finished += 1
            self.progress = time.monotonic()
            self.cv.notify_all()


S = State()


@types.coroutine
def _yield(obj):
    return (yield obj)


async def wait(waiter) -> object:
    """Awaits `waiter`, counting its resumption: a second resumption of the
    same wait (or one delivered to the wrong suspension point) is caught."""
    wid = S.new_wait()
    try:
        return await _yield(waiter)
    finally:
        S.resumed(wid)


async def fair_yield() -> None:
    wid = S.new_wait()
    try:
        await _yield(None)
    finally:
        S.resumed(wid)


def check(cond: bool, message: str) -> None:
    if not cond:
        raise SoakFailure(message)


# Setters: an Event is set from a randomly chosen kind of thread.


class Setter:
    def __init__(self, rt: m.Runtime, rng: random.Random) -> None:
        self.rt = rt
        self.how = rng.choice(["now", "callback", "deferred", "blocking", "coroutine"])

    def set(self, event: m.Event) -> None:
        if self.how == "now":
            event.set()
        elif self.how == "callback":
            self.rt._call_soon(event.set)
        elif self.how == "deferred":
            self.rt._call_soon_deferred(event.set)
        elif self.how == "blocking":
            self.rt._spawn_blocking(event.set)
        else:
            async def setter():
                await fair_yield()
                event.set()
            self.rt._spawn_coro(setter())


# Scenarios: each takes (rt, rng) on the driver thread, draws its parameters
# there (so the seed fixes them) and returns the coroutine to spawn.


def sc_yields(rt, rng):
    k = rng.randrange(1, 6)
    checkpoints = rng.random() < 0.5

    async def run():
        for i in range(k):
            if checkpoints and i % 2:
                check(await wait(m.Waiter.checkpoint()) is None, "checkpoint value")
            else:
                await fair_yield()
    return run()


def sc_event(rt, rng):
    n = rng.randrange(1, 5)
    setters = [Setter(rt, rng) for _ in range(n)]
    pre_set = rng.random() < 0.2

    async def run():
        events = [m.Event() for _ in range(n)]
        if pre_set:
            events[0].set()
        for e, s in zip(events, setters):
            s.set(e)
        if n == 1:
            value = await wait(events[0].waiter(None))
            check(value is None, f"single wait value {value!r}")
        else:
            value = await wait(m.Waiter(*events))
            check(value == [None] * n, f"multi wait value {value!r}")
        check(all(e.is_set() for e in events), "resumed before every Event was set")
    return run()


def sc_shared_event(rt, rng):
    """Several coroutines on one Event (and a second Event), one set each."""
    k = rng.randrange(2, 8)
    setter = Setter(rt, rng)

    async def run():
        a, b = m.Event(), m.Event()
        done = m.Event()
        remaining = [k]
        lock = threading.Lock()

        async def waiter(i):
            v = await wait(m.Waiter(a, b) if i % 2 else a.waiter(None))
            check(a.is_set() and (v is None or (b.is_set() and v == [None, None])),
                  f"shared wait value {v!r}")
            with lock:
                remaining[0] -= 1
                last = remaining[0] == 0
            if last:
                done.set()

        for i in range(k):
            rt._spawn_coro(guard(waiter(i), "shared_event.waiter"))
        b.set()
        setter.set(a)
        await wait(done.waiter(None))
    return run()


def sc_timeout(rt, rng):
    t = rng.choice([0, 1, 100, 1000, 5000])
    setter = Setter(rt, rng) if rng.random() < 0.5 else None

    async def run():
        e = m.Event()
        if setter is not None:
            setter.set(e)
        value = await wait(e.waiter(t))
        check(value is None, f"timed wait value {value!r}")
        if setter is None:
            check(not e.is_set(), "unset Event reads set")
        S.count("timeouts")
    return run()


def sc_abort(rt, rng):
    mode = rng.choice(["while-waiting", "before-await", "race-set", "timeout-race"])
    setter = Setter(rt, rng)
    aborter = rng.choice(["main", "callback", "coroutine"])

    def do_abort(c):
        if aborter == "main":
            c.abort()
        elif aborter == "callback":
            rt._call_soon(c.abort)
        else:
            async def abort_soon():
                await fair_yield()
                c.abort()
            rt._spawn_coro(guard(abort_soon(), "abort.aborter"))

    async def run():
        c = m.Waiter.checkpoint()
        e = m.Event()
        if mode == "before-await":
            c.abort()
            try:
                await wait(c)
            except m.CancelledError:
                S.count("aborts")
                return
            raise SoakFailure("an aborted checkpoint resumed normally")
        await wait(c)
        if mode == "race-set":
            setter.set(e)
        do_abort(c)
        try:
            await wait(e.waiter(300 if mode == "timeout-race" else None))
        except m.CancelledError as exc:
            check(str(exc) == "Execution aborted", f"abort message {exc!r}")
            S.count("aborts")
        else:
            check(mode != "while-waiting" or e.is_set(),
                  "resumed normally without set, timeout or abort")
        # A fresh checkpoint ends the abort's reach: this wait is normal.
        await wait(m.Waiter.checkpoint())
        e2 = m.Event()
        e2.set()
        check(await wait(e2.waiter(None)) is None, "wait after a renewed checkpoint")
    return run()


_job_runs: dict[int, int] = {}
_job_lock = threading.Lock()


def _job(token: int, spin: int, fail: bool):
    with _job_lock:
        _job_runs[token] = _job_runs.get(token, 0) + 1
    total = 0
    for i in range(spin):
        total += i
    if fail:
        raise KeyError(token)
    return (token, total)


_tokens = iter(range(1, 1 << 62))
_tokens_lock = threading.Lock()


def _next_token():
    """A token no other scenario gets: a range iterator is not safe to
    advance from several threads at once."""
    with _tokens_lock:
        return next(_tokens)


def sc_blocking(rt, rng):
    spin = rng.choice([0, 10, 1000, 20000])
    fail = rng.random() < 0.2
    abort = rng.random() < 0.2
    token = _next_token()

    async def run():
        ctl, event, result = rt._spawn_blocking(_job, token, spin, fail=fail)
        if abort:
            ctl.abort()
        await wait(event.waiter(None))
        failed, value = result.fetch()
        with _job_lock:
            runs = _job_runs.pop(token, 0)
        if failed and isinstance(value, m.CancelledError):
            check(abort and runs <= 1, f"job {token}: cancelled without abort / ran {runs}")
        elif failed:
            check(fail and isinstance(value, KeyError) and runs == 1,
                  f"job {token}: failed with {value!r}, ran {runs}")
        else:
            check(not fail and value == (token, sum(range(spin))) and runs == 1,
                  f"job {token}: value {value!r}, ran {runs}")
        ctl.abort()  # after the end: must reach nothing
        S.count("jobs")
    return run()


async def _ready(arm, clear, timeout):
    """Waits for one direction (`io._arm_r`/`io.clear_r` or the _w pair)."""
    w = arm(timeout)
    if w is None:
        clear()
    else:
        await wait(w)


def sc_socket(rt, rng):
    size = rng.choice([1, 100, 4096, 65536, 300_000])
    chunks = [rng.randrange(1, 70_000) for _ in range(64)]
    timeout = rng.choice([None, None, 2000])
    seed = rng.randrange(1 << 30)

    async def run():
        data = random.Random(seed).randbytes(size)
        a, b = socket.socketpair()
        a.setblocking(False)
        b.setblocking(False)
        ia, ib = m.ScheduledIO(a.fileno()), m.ScheduledIO(b.fileno())
        received = bytearray()
        done = m.Event()

        async def reader():
            while len(received) < size:
                try:
                    got = b.recv(65536)
                except BlockingIOError:
                    await _ready(ib._arm_r, ib.clear_r, timeout)
                    continue
                check(got != b"", "end of stream before every byte arrived")
                received.extend(got)
            done.set()

        rt._spawn_coro(guard(reader(), "socket.reader"))
        # One view, each slice made and dropped before the next wait: a view
        # dropped on another worker races with new slices on 3.13t (see
        # velmora/_buffers.py).
        view, sent, i = memoryview(data), 0, 0
        while sent < size:
            try:
                sent += a.send(view[sent:sent + chunks[i % len(chunks)]])
                i += 1
            except BlockingIOError:
                await _ready(ia._arm_w, ia.clear_w, timeout)
        view.release()
        await wait(done.waiter(None))
        check(bytes(received) == data, f"{size} bytes: stream differs at "
              f"{next((j for j, (x, y) in enumerate(zip(received, data)) if x != y), -1)}")
        ia.close()
        ib.close()
        a.close()
        b.close()
        S.count("bytes", size)
    return run()


_callback_runs: dict[int, int] = {}


def sc_callbacks(rt, rng):
    k = rng.randrange(1, 20)
    deferred = rng.random() < 0.5

    async def run():
        done = m.Event()
        ids = [_next_token() for _ in range(k)]
        left = [k]

        def make(cid):
            def cb():
                with _job_lock:
                    _callback_runs[cid] = _callback_runs.get(cid, 0) + 1
                    left[0] -= 1
                    last = left[0] == 0
                if last:
                    done.set()
            return cb

        for cid in ids:
            (rt._call_soon_deferred if deferred else rt._call_soon)(make(cid))
        await wait(done.waiter(None))
        with _job_lock:
            runs = [_callback_runs.pop(cid, 0) for cid in ids]
        check(runs == [1] * k, f"callback runs {runs}")
        S.count("callbacks", k)
    return run()


SCENARIOS = [
    (sc_yields, 3), (sc_event, 4), (sc_shared_event, 2), (sc_timeout, 3), (sc_abort, 3),
    (sc_blocking, 3), (sc_socket, 1), (sc_callbacks, 2),
]


async def guard(coro, name: str):
    """Reports any failure of `coro` instead of letting it escape."""
    try:
        await coro
    except SoakFailure as e:
        S.fail(f"{name}: {e}")
    except BaseException as e:
        S.fail(f"{name}: unexpected {type(e).__name__}: {e}\n{traceback.format_exc()}")


async def scenario(sid: int, name: str, coro):
    try:
        await guard(coro, name)
    finally:
        S.end(sid)


def stop_loop(loop: Loop) -> None:
    try:
        loop.stop(30)
    except BaseException as e:
        raise SoakFailure(f"_run: {e!r}") from e


def drive(rt: m.Runtime, loop: Loop, rng: random.Random, seconds: float, inflight: int,
          stall: float, restarts: bool) -> None:
    names = [f for f, _ in SCENARIOS]
    weights = [w for _, w in SCENARIOS]
    end = time.monotonic() + seconds
    sid = 0
    next_restart = time.monotonic() + rng.uniform(5, 15)
    while time.monotonic() < end:
        with S.lock:
            room = inflight - len(S.inflight)
            if S.failures:
                return
        for _ in range(room):
            make = rng.choices(names, weights)[0]
            coro = make(rt, rng)
            sid += 1
            S.begin(sid, make.__name__)
            rt._spawn_coro(scenario(sid, make.__name__, coro))
        with S.cv:
            S.cv.wait_for(lambda: S.failures or len(S.inflight) < inflight * 3 // 4, 0.5)
            if time.monotonic() - S.progress > stall:
                S.failures.append(f"no progress for {stall:.0f} s; in flight: "
                                  f"{collections.Counter(S.inflight.values())}")
                return
        if restarts and time.monotonic() > next_restart:
            # Stop the loop and start it again. Drained first: shutdown releases
            # armed readiness Events without setting them, by design.
            wait_idle(stall)
            stop_loop(loop)
            loop.start()
            S.count("restarts")
            next_restart = time.monotonic() + rng.uniform(5, 15)
    wait_idle(stall)


def wait_idle(stall: float) -> None:
    with S.cv:
        while S.inflight and not S.failures:
            S.cv.wait(0.5)
            if time.monotonic() - S.progress > stall:
                S.failures.append(f"no progress for {stall:.0f} s while draining; in flight: "
                                  f"{collections.Counter(S.inflight.values())}")
                return


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--threads", type=int, default=max(2, min(8, os.cpu_count() or 2)))
    p.add_argument("--inflight", type=int, default=200, help="scenarios in flight at most")
    p.add_argument("--stall", type=float, default=60, help="seconds without progress = failure")
    p.add_argument("--no-restarts", action="store_true", help="never stop and restart the loop")
    args = p.parse_args(argv)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    print(f"soak: seed {seed}, {args.seconds:g} s, {args.threads} workers, "
          f"{args.inflight} in flight", flush=True)

    # Unhandled coroutine errors are reported on fd 1: catch them in a file.
    sys.stdout.flush()
    saved_stdout = os.dup(1)
    capture = tempfile.TemporaryFile()
    os.dup2(capture.fileno(), 1)
    t0 = time.monotonic()
    try:
        rt = _runtime.get_runtime(
            _runtime.default_config(args.threads, args.threads + 4, 5, True), allow_gil=True)
        loop = Loop(rt).start()
        try:
            drive(rt, loop, rng, args.seconds, args.inflight, args.stall, not args.no_restarts)
        finally:
            if not S.failures:
                try:
                    stop_loop(loop)
                except SoakFailure as e:
                    S.failures.append(str(e))
    finally:
        sys.stdout.flush()
        os.dup2(saved_stdout, 1)
        os.close(saved_stdout)
    elapsed = time.monotonic() - t0
    capture.seek(0)
    unhandled = [line for line in capture.read().decode(errors="replace").splitlines()
                 if line.startswith("UNHANDLED")]
    if unhandled:
        S.failures.append(f"{len(unhandled)} unhandled coroutine errors, first: {unhandled[0]}")
    if S.resumes and not S.failures:
        S.failures.append(f"{len(S.resumes)} waits never resumed")
    st = S.stats
    print(f"soak: {S.finished} scenarios in {elapsed:.1f} s ({S.finished / elapsed:.0f}/s); "
          f"{st['waits']} resumptions ({st['waits'] / elapsed:.0f}/s), "
          f"{st['timeouts']} timed waits, {st['aborts']} aborts, {st['jobs']} blocking jobs, "
          f"{st['callbacks']} callbacks, {st['bytes'] / 2**20:.1f} MiB over sockets, "
          f"{st['restarts']} loop restarts", flush=True)
    if S.failures:
        for f in S.failures[:10]:
            print(f"soak: FAILED: {f}", flush=True)
        print(f"soak: FAILED with seed {seed} (reproduce: tools/soak.py --seed {seed} "
              f"--seconds {args.seconds:g})", flush=True)
        return 1
    print(f"soak: passed (seed {seed})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
