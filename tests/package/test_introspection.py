"""Seeing inside a run: task names, the live-task snapshot, and the dump of
every task's await chain, on demand and on a signal."""

import gc
import io
import re
import signal
import time

import pytest

import velmora
from velmora_testsupport import in_background, run_script


async def _inner_wait(event):
    await event.wait()


async def _outer_wait(event):
    await _inner_wait(event)


def test_names_default_to_the_coroutine_and_can_be_given():
    async def main():
        a = velmora.spawn(velmora.sleep(0))
        b = velmora.spawn(velmora.sleep(0), name="worker-7")
        await a
        await b
        b.name = "renamed"
        return a.name, b.name, velmora.current_task().name

    assert velmora.run(main()) == ("sleep", "renamed", "test_names_default_to_the_coroutine_"
                                   "and_can_be_given.<locals>.main")


@pytest.mark.velmora
async def test_a_bad_name_is_refused_and_the_coroutine_closed():
    coro = velmora.sleep(0)
    with pytest.raises(TypeError, match="name must be a str, not int"):
        velmora.spawn(coro, name=5)
    assert coro.cr_frame is None  # closed: no "never awaited" warning


def test_all_tasks_is_a_snapshot_of_the_live_tasks_with_main():
    async def main():
        event = velmora.Event()
        waiting = [velmora.spawn(_outer_wait(event), name=f"w{i}") for i in range(20)]
        finished = velmora.spawn(velmora.sleep(0), name="finished")
        await finished
        await velmora.sleep(0.01)
        snapshot = velmora.all_tasks()
        event.set()
        await velmora.gather(*waiting)
        return [t.name for t in snapshot], velmora.current_task(), snapshot

    names, main_task, snapshot = velmora.run(main())
    assert names[0] == main_task.name
    assert sorted(names[1:]) == sorted(f"w{i}" for i in range(20))
    assert snapshot[0] is main_task


def test_dump_shows_each_task_with_its_state_and_await_chain():
    async def main():
        event = velmora.Event()
        waiter = velmora.spawn(_outer_wait(event), name="the-waiter")
        await velmora.sleep(0.01)
        buf = io.StringIO()
        velmora.dump_tasks(buf)
        event.set()
        await waiter
        return buf.getvalue()

    text = velmora.run(main())
    assert "velmora: 2 live task(s)" in text
    block = text[text.index("Task 'the-waiter' (waiting):"):]
    lines = block.splitlines()
    # Outermost frame first, then the coroutine it awaits, down to the wait.
    assert "in _outer_wait" in lines[1] and "await _inner_wait(event)" in lines[2]
    assert "in _inner_wait" in lines[3] and "await event.wait()" in lines[4]
    assert any("awaiting" in line for line in lines[5:8])
    assert "(running)" in text  # main, which is dumping


async def _hop(depth, stop, steps, i):
    if depth:
        return await _hop(depth - 1, stop, steps, i)
    while not stop:
        await velmora.sleep(0)
        steps[i] += 1


def _check_dump(text, names):
    """Each named task's block: running, or its own frames from the
    outermost down (never a frame of another task or a broken line).
    Returns how many such blocks the dump has."""
    blocks = re.split(r"^Task ", text, flags=re.M)[1:]
    seen = 0
    for block in blocks:
        head, *lines = block.splitlines()
        name = head.split("'")[1]
        if name not in names:
            continue
        seen += 1
        if not lines:  # its coroutine ended since the snapshot of the live tasks
            continue
        if "(running on a worker)" in lines[0]:
            assert len(lines) == 1 and "_hop" in lines[0], block
            continue
        assert lines[0].startswith('  File "') and lines[0].endswith("in _hop"), block
        if "async def _hop" in lines[1]:  # not started yet: only its first frame
            assert len(lines) == 2, block
            continue
        assert "await _hop(depth - 1" in lines[1], block
    return seen


def test_stress_dumps_while_the_workers_step_every_task():
    """Dumps taken by two plain threads over and over, and by a task now and
    then, while 16 tasks with nested frames keep stepping on the workers: a
    task is either reported running or read while it stands still, and the
    dumps hold up no task for good (all end when told to)."""
    count, wanted = 16, 100
    names = {f"hop{i}" for i in range(count)}
    dumps = []

    def dump():
        buf = io.StringIO()
        velmora.dump_tasks(buf)
        dumps.append(buf.getvalue())

    async def main():
        stop, steps = [], [0] * count
        tasks = [velmora.spawn(_hop(3, stop, steps, i), name=f"hop{i}") for i in range(count)]
        deadline = time.monotonic() + 60
        # The task dumps only between pauses: a worker held by a step leaves
        # the tasks in its own queue to wait while the others have work.
        with in_background(dump, 0), in_background(dump, 0):
            while len(dumps) < wanted and time.monotonic() < deadline:
                dump()
                await velmora.sleep(0.001)
        stop.append(True)
        for t in tasks:
            await t
        return steps

    steps = velmora.run(main())
    assert sum(steps) > 0
    assert len(dumps) >= wanted
    assert sum(_check_dump(text, names) for text in dumps) >= wanted * count // 2


def test_a_task_held_still_is_stepped_once_let_go_and_its_worker_waits_detached():
    """A worker that comes to step a task while a dump holds it still waits
    for the hold to end, then steps it. It waits detached: a collection
    (which stops every attached thread) and, on the default build, the
    holder itself still run meanwhile."""
    def hold(task, event, steps):
        assert task._hold_still()
        try:
            event.set()  # a worker takes the task's step and finds it held
            time.sleep(0.05)
            gc.collect()
            held = list(steps)
        finally:
            task._let_go()
        return held

    async def main():
        event = velmora.Event()
        steps = []

        async def waiter():
            await event.wait()
            steps.append("stepped")

        task = velmora.spawn(waiter())
        await velmora.sleep(0.01)
        held = await velmora.to_thread(hold, task, event, steps)
        await task
        return held, steps

    assert velmora.run(main()) == ([], ["stepped"])


@pytest.mark.parametrize("how", ["env", "argument"])
def test_a_signal_dumps_the_tasks_of_a_running_process(how):
    env = {"VELMORA_ALLOW_GIL": "1"}
    if how == "env":
        env["VELMORA_DUMP_ON"] = "SIGUSR1"
        arg = ""
    else:
        arg = ", dump_signal=signal.SIGUSR1"
    proc = run_script(f"""
        import os, signal, velmora

        async def stuck_somewhere():
            await velmora.sleep(30)

        async def main():
            t = velmora.spawn(stuck_somewhere(), name="stuck")
            await velmora.sleep(0.05)
            os.kill(os.getpid(), signal.SIGUSR1)
            await velmora.sleep(0.2)
            t.cancel()

        velmora.run(main(){arg})
    """, env=env)
    assert proc.returncode == 0, proc.stderr
    assert "Task 'stuck' (waiting):" in proc.stderr
    assert "in stuck_somewhere" in proc.stderr


def test_a_bad_dump_signal_name_is_refused():
    proc = run_script("""
        import velmora
        async def main():
            pass
        try:
            velmora.run(main())
        except ValueError as e:
            print(e)
    """, env={"VELMORA_ALLOW_GIL": "1", "VELMORA_DUMP_ON": "SIGNOPE"})
    assert "names no signal" in proc.stdout, proc.stderr


def test_a_dump_signal_also_awaited_is_refused():
    async def main():
        pass

    with pytest.raises(ValueError, match="cannot both dump"):
        velmora.run(main(), dump_signal=signal.SIGUSR2, signals=[signal.SIGUSR2])
