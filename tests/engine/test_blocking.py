"""The blocking pool: _spawn_blocking's arguments and outcome, contexts, the
start rule and retirement of blocking threads, and BlockingTaskCtl.abort.
Runtimes configured differently from the session's run in a subprocess."""

import contextvars
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora._velmora as m
from velmora_testsupport import run_threads, run_until, script_env


def outcome(rt, f, *args, **kwargs):
    ctl, event, result = rt._spawn_blocking(f, *args, **kwargs)
    run_until(event.is_set)
    return result.fetch()


PRELUDE = """
import os, sys, threading, time
import velmora._velmora as m

def threads():
    return len(os.listdir("/proc/self/task"))

def base_threads():
    # The thread count to compare with, taken after a first thread has come
    # and gone: a race detector starts a helper thread of its own then.
    first = threading.Thread(target=lambda: None)
    first.start()
    first.join()
    # join() returns before the thread has left the kernel's list.
    wait_for(lambda: not os.path.exists(f"/proc/self/task/{first.native_id}"))
    return threads()

from velmora_testsupport import run_until as wait_for

def wait(event, timeout=10):
    wait_for(event.is_set, timeout)
"""


def run_script(code, timeout=90):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout,
                          env=script_env(__file__))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


# Submission and outcome


def record(*args, **kwargs):
    return args, kwargs


@pytest.mark.parametrize("args, kwargs, expected", [
    ((record,), {}, ((), {})),
    ((record, 1, 2), {}, ((1, 2), {})),
    ((), {"f": record, "x": 1}, ((), {"x": 1})),
    ((record, 1), {"y": 2, "z": 3}, ((1,), {"y": 2, "z": 3})),
])
def test_arguments_reach_the_callable(rt, args, kwargs, expected):
    assert outcome(rt, *args, **kwargs) == [False, expected]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing required argument 'f'"),
    ((), {"x": 1}, "missing required argument 'f'"),
    ((record,), {"f": record}, "multiple values for argument 'f'"),
])
def test_callable_missing_or_twice_queues_nothing(rt, args, kwargs, message):
    called = []
    args = tuple(called.append if a is record else a for a in args)
    kwargs = {k: called.append if v is record else v for k, v in kwargs.items()}
    with pytest.raises(TypeError, match=message) as info:
        rt._spawn_blocking(*args, **kwargs)
    assert str(info.value).startswith("_spawn_blocking()")
    outcome(rt, time.sleep, 0.01)
    time.sleep(0.05)
    assert called == []


def test_reply_is_control_event_result(rt):
    ctl, event, result = rt._spawn_blocking(lambda: 7)
    assert type(ctl) is m.BlockingTaskCtl
    assert type(event) is m.Event and type(result) is m.Result
    run_until(event.is_set)
    assert result.fetch() == [False, 7]
    assert m.Runtime._spawn_blocking.__text_signature__ == "($self, f, *args, **kwargs)"
    assert m.BlockingTaskCtl.abort.__text_signature__ == "($self)"


def test_failure_is_recorded_with_the_exception_itself(rt):
    error = ValueError("boom")

    def fails():
        raise error

    failed, exc = outcome(rt, fails)
    assert failed is True and exc is error


def test_non_callable_is_queued_and_recorded_as_a_failure(rt):
    failed, exc = outcome(rt, 42)
    assert failed is True
    assert isinstance(exc, TypeError) and "not callable" in str(exc)


def test_control_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        m.BlockingTaskCtl()


var = contextvars.ContextVar("var", default="unset")


def test_job_runs_in_a_copy_of_the_submitters_context(rt):
    assert rt._context is True
    token = var.set("submitter")
    try:
        def reads_and_writes():
            seen = var.get()
            var.set("job")
            return seen

        assert outcome(rt, reads_and_writes) == [False, "submitter"]
        assert var.get() == "submitter"
    finally:
        var.reset(token)


def test_without_context_the_job_runs_in_the_threads_own_context():
    out = run_script("""
        import contextvars
        var = contextvars.ContextVar("var", default="unset")
        rt = m.Runtime(0, 1, 30, False, [])
        var.set("submitter")
        ctl, ev, res = rt._spawn_blocking(var.get)
        wait(ev)
        print(res.fetch())
    """)
    assert out == "[False, 'unset']\n"


def test_outcome_is_complete_once_the_event_is_set(rt):
    """Many submitters at once: whoever sees an event set finds both slots
    of its own job stored."""
    per_thread, nthreads = 300, 6
    bad = []

    def submit(base):
        for i in range(per_thread):
            ctl, event, result = rt._spawn_blocking(lambda v: v * 2, base + i)
            run_until(event.is_set, timeout=20)
            if result.fetch() != [False, (base + i) * 2]:
                bad.append(result.fetch())

    run_threads([lambda k=k: submit(k * per_thread) for k in range(nthreads)])
    assert bad == []


# Abort


def test_abort_ends_a_call_running_bytecode(rt):
    started = threading.Event()

    def spin():
        started.set()
        while True:
            pass

    ctl, event, result = rt._spawn_blocking(spin)
    assert started.wait(10)
    assert ctl.abort() is None
    run_until(event.is_set)
    failed, exc = result.fetch()
    assert failed is True and type(exc) is m.CancelledError
    assert ctl.abort() is None  # finished: nothing happens


def test_abort_before_the_job_starts_does_nothing():
    out = run_script("""
        rt = m.Runtime(0, 1, 30, False, [])
        gate = threading.Event()
        started = threading.Event()
        def occupy():
            started.set()
            gate.wait(20)
        first = rt._spawn_blocking(occupy)  # the only thread is busy
        assert started.wait(10)
        ctl, ev, res = rt._spawn_blocking(lambda: "ran")
        print(ctl.abort())
        time.sleep(0.02)
        print(ev.is_set())
        gate.set()
        wait(ev)
        print(res.fetch())
    """)
    assert out == "None\nFalse\n[False, 'ran']\n"


def test_abort_never_reaches_a_later_job_of_the_same_thread():
    """Aborts hammer each job until it has finished, and once more after.
    Every job is followed on the single blocking thread by a canary running
    bytecode: an abort that slipped past its own job's end would fire there."""
    out = run_script("""
        sys.setswitchinterval(1e-6)  # interleave finely on a GIL build too
        rt = m.Runtime(0, 1, 30, False, [])

        def spin(n):
            total = 0
            for i in range(n):
                total += i
            return total

        # time.sleep(0) returns without running bytecode after it: an abort
        # landing in it is never raised inside the call.
        jobs = [(time.sleep, 0), (spin, 20), (spin, 3000)]
        leaks = cancelled = rounds = 0
        deadline = time.monotonic() + 25
        while rounds < 3000 and time.monotonic() < deadline:
            ctl, ev, res = rt._spawn_blocking(*jobs[rounds % 3])
            canary = rt._spawn_blocking(spin, 200)
            while not ev.is_set():
                ctl.abort()
            ctl.abort()
            wait(canary[1])
            cancelled += res.fetch()[0]
            failed, value = canary[2].fetch()
            if failed:
                leaks += 1
                print("canary failed:", repr(value))
            rounds += 1
        print(rounds, cancelled, leaks)
    """)
    rounds, cancelled, leaks = map(int, out.split()[-3:])
    assert leaks == 0, out
    assert rounds >= 100, out
    if cancelled == 0:
        # On a loaded machine every call may finish before an abort lands.
        pytest.skip("no abort landed inside a call: the race was not exercised")


# Start rule and retirement


def test_without_blocking_threads_spawn_blocking_is_refused():
    """A call no thread could ever run is refused, after the argument
    checks; nothing is queued and no thread starts."""
    out = run_script("""
        rt = m.Runtime(0, 0, 30, False, [])
        base = base_threads()
        ran = []
        for _ in range(3):
            try:
                rt._spawn_blocking(ran.append, 1)
            except RuntimeError as e:
                print(e)
        try:
            rt._spawn_blocking()
        except TypeError:
            print("TypeError")
        time.sleep(0.2)
        print(ran, threads() - base)
    """)
    refusal = ("_spawn_blocking() on a runtime with threads_blocking=0: no blocking thread "
               "can ever run the call")
    assert out.splitlines() == [refusal] * 3 + ["TypeError", "[] 0"]


def test_one_blocking_thread_runs_many_queued_jobs_in_order():
    out = run_script("""
        rt = m.Runtime(0, 1, 30, False, [])
        base = base_threads()
        order, idents = [], set()
        def job(i):
            order.append(i)
            idents.add(threading.get_ident())
            time.sleep(0.0002)
        replies = [rt._spawn_blocking(job, i) for i in range(300)]
        peak = 0
        for _, ev, _ in replies:
            peak = max(peak, threads() - base)
            wait(ev)
        print(order == list(range(300)), len(idents), peak)
    """)
    assert out == "True 1 1\n"


def test_more_jobs_than_threads_never_exceeds_the_limit():
    out = run_script("""
        rt = m.Runtime(0, 3, 30, False, [])
        base = base_threads()
        lock = threading.Lock()
        running = peak = 0
        idents = set()
        def job():
            global running, peak
            with lock:
                running += 1
                peak = max(peak, running)
                idents.add(threading.get_ident())
            time.sleep(0.005)
            with lock:
                running -= 1
        def submit():
            return [rt._spawn_blocking(job) for _ in range(40)]
        results = []
        submitters = [threading.Thread(target=lambda: results.extend(submit()))
                      for _ in range(4)]
        for t in submitters:
            t.start()
        for t in submitters:
            t.join()
        most = 0
        for _, ev, _ in results:
            most = max(most, threads() - base)
            wait(ev)
        print(peak, len(idents), most <= 3 + 0)
    """)
    peak, distinct, bounded = out.split()
    assert int(peak) <= 3 and int(distinct) <= 3 and bounded == "True"


def test_second_job_while_the_first_thread_idles_starts_a_second_thread():
    out = run_script("""
        rt = m.Runtime(0, 2, 30, False, [])
        base = base_threads()
        ctl, ev, res = rt._spawn_blocking(lambda: None)
        wait(ev)
        time.sleep(0.05)  # the thread is back waiting for work
        ctl, ev, res = rt._spawn_blocking(lambda: None)
        wait(ev)
        print(threads() - base)
    """)
    assert out == "2\n"


def test_idle_timeout_zero_retires_at_once_and_threads_come_back():
    out = run_script("""
        rt = m.Runtime(0, 2, 0, False, [])
        base = base_threads()
        for _ in range(3):
            ctl, ev, res = rt._spawn_blocking(threading.get_ident)
            wait(ev)
            wait_for(lambda: threads() == base)
        print(res.fetch()[0])
    """)
    assert out == "False\n"


def test_overflowing_idle_timeout_means_threads_never_retire():
    out = run_script("""
        rt = m.Runtime(0, 1, 2**64 - 1, False, [])
        base = base_threads()
        ctl, ev, res = rt._spawn_blocking(lambda: None)
        wait(ev)
        time.sleep(0.5)
        first = threads() - base
        ctl, ev, res = rt._spawn_blocking(threading.get_ident)
        wait(ev)
        print(first, threads() - base)
    """)
    assert out == "1 1\n"


def test_idle_threads_retire_after_the_timeout():
    out = run_script("""
        rt = m.Runtime(0, 2, 1, False, [])
        base = base_threads()
        replies = [rt._spawn_blocking(time.sleep, 0.05) for _ in range(2)]
        for _, ev, _ in replies:
            wait(ev)
        print(threads() - base)
        wait_for(lambda: threads() == base, timeout=15)
        print("retired")
    """)
    assert out == "2\nretired\n"


def test_jobs_are_never_stranded_by_a_retiring_thread():
    """With an idle timeout of 0 the only thread retires whenever the queue
    is empty, racing with submitters that may still count it as alive. Every
    job must run anyway."""
    out = run_script("""
        sys.setswitchinterval(1e-6)
        rt = m.Runtime(0, 1, 0, False, [])
        stranded = []
        def submitter():
            for i in range(2000):
                ctl, ev, res = rt._spawn_blocking(int, i)
                deadline = time.monotonic() + 5
                while not ev.is_set():
                    if time.monotonic() > deadline:
                        stranded.append(i)
                        return
                    time.sleep(0)
        ts = [threading.Thread(target=submitter) for _ in range(4)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        print(stranded)
    """)
    assert out == "[]\n"


def test_a_lone_submitter_never_strands_its_next_job():
    """The pool's only thread finishes a job and, with an idle timeout of 0,
    retires at once; the one submitter queues its next job the moment it
    sees the last one done, often while that thread is still counted alive,
    so it starts none. The retiring thread must notice the job and stay:
    with a single submitter no later call would come to rescue it. (Without
    that check a job is stranded about once in 20,000 rounds here.)"""
    out = run_script("""
        sys.setswitchinterval(1e-5)  # a GIL build hands over at once too
        rt = m.Runtime(0, 1, 0, False, [])
        stranded = []
        end = time.monotonic() + 30  # bounded: about 100,000 rounds on a quiet machine
        for i in range(100_000):
            ctl, ev, res = rt._spawn_blocking(int, i)
            deadline = time.monotonic() + 5
            while not ev.is_set():  # spinning: the next job follows at once
                if time.monotonic() > deadline:
                    stranded.append(i)
                    break
            if stranded or time.monotonic() > end:
                break
        print(stranded)
    """, timeout=240)
    assert out == "[]\n"


@pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")),
                    reason="the sanitizers reserve more address space than the limit, and "
                    "abort when their own set-up of a new thread fails")
def test_failed_thread_start_is_a_fault_and_frees_the_slot():
    out = run_script("""
        import resource
        rt = m.Runtime(0, 1, 30, False, [])
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        ran = []
        # Too little address space left for a thread stack.
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), hard))
        try:
            rt._spawn_blocking(ran.append, "first")
        except BaseException as e:
            caught = (isinstance(e, Exception), str(e))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(caught)
        # The slot was given back: the next submission starts a thread, which
        # runs the job left queued too.
        ctl, ev, res = rt._spawn_blocking(ran.append, "second")
        wait(ev)
        wait_for(lambda: len(ran) == 2)
        print(ran)
    """)
    assert out == "(False, 'failed to spawn thread')\n['first', 'second']\n"
