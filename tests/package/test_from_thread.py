"""Calling into the running runtime from other threads: results and errors
come back unchanged, many threads at once each get their own answer, a
caller on a worker is refused, and Ctrl-C in the calling thread cancels the
call."""

import threading

import pytest

import velmora
from velmora_testsupport import run_script


async def _add(a, b):
    await velmora.sleep(0)
    return a + b


async def _fail(exc):
    await velmora.sleep(0)
    raise exc


async def _in_thread(fn):
    """Runs fn() on a plain thread, the task waiting meanwhile; returns what
    it returned or raised."""
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    while t.is_alive():
        await velmora.sleep(0.002)
    t.join()
    return box


@pytest.mark.velmora
async def test_run_and_run_sync_return_results():
    box = await _in_thread(lambda: (velmora.from_thread.run(_add, 2, 3),
                                    velmora.from_thread.run_sync(lambda x: x * 2, 21)))
    assert box == {"value": (5, 42)}


@pytest.mark.velmora
@pytest.mark.parametrize("exc", [ValueError("bad"), KeyError("k"), velmora.CancelledError()],
                         ids=["ValueError", "KeyError", "CancelledError"])
async def test_errors_arrive_unchanged(exc):
    def raising():
        raise exc

    box = await _in_thread(lambda: velmora.from_thread.run(_fail, exc))
    assert box["error"] is exc
    box = await _in_thread(lambda: velmora.from_thread.run_sync(raising))
    assert box["error"] is exc


@pytest.mark.velmora  # the suite's runtime: one worker per core, two or more
async def test_calls_from_many_threads_each_get_their_own_answer():
    threads, calls = 8, 60

    def caller(k, out):
        for i in range(calls):
            out.append(velmora.from_thread.run(_add, k * 1000, i))
            out.append(velmora.from_thread.run_sync(lambda a, b: a - b, k, i))

    outs = [[] for _ in range(threads)]
    ts = [threading.Thread(target=caller, args=(k, outs[k])) for k in range(threads)]
    for t in ts:
        t.start()
    while any(t.is_alive() for t in ts):
        await velmora.sleep(0.005)
    for t in ts:
        t.join()

    for k, out in enumerate(outs):
        expected = []
        for i in range(calls):
            expected += [k * 1000 + i, k - i]
        assert out == expected


@pytest.mark.velmora
@pytest.mark.parametrize("call", [
    lambda: velmora.from_thread.run(_add, 1, 2),
    lambda: velmora.from_thread.run_sync(print),
], ids=["run", "run_sync"])
async def test_a_worker_is_refused(call):
    with pytest.raises(RuntimeError, match="from a velmora task .it would block a worker"):
        call()


def test_without_a_running_run_it_is_refused():
    coro_fn = _add
    with pytest.raises(RuntimeError, match="needs a running velmora.run"):
        velmora.from_thread.run(coro_fn, 1, 2)
    with pytest.raises(RuntimeError, match="needs a running velmora.run"):
        velmora.from_thread.run_sync(print)


@pytest.mark.parametrize("fn", [velmora.from_thread.run, velmora.from_thread.run_sync],
                         ids=["run", "run_sync"])
def test_a_non_callable_is_refused(fn):
    with pytest.raises(TypeError, match="not int"):
        fn(5)


def test_ctrl_c_in_the_calling_thread_cancels_the_call():
    proc = run_script("""
        import os, signal, threading, velmora

        started = threading.Event()
        cleaned = []

        async def forever():
            started.set()
            try:
                await velmora.sleep(60)
            finally:
                cleaned.append("finally ran")

        async def main():
            while not stop.is_set():
                await velmora.sleep(0.01)

        stop = threading.Event()
        runner = threading.Thread(target=velmora.run, args=(main(),))
        runner.start()
        threading.Thread(target=lambda: (started.wait(10), os.kill(os.getpid(), signal.SIGINT))).start()
        try:
            velmora.from_thread.run(forever)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", cleaned)
        stop.set()
        runner.join(10)
    """, env={"VELMORA_ALLOW_GIL": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "KeyboardInterrupt ['finally ran']"
