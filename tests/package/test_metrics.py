"""velmora.metrics(): each figure follows what the runtime is doing, and
counts kept per thread lose nothing when many threads change them at once."""

import socket
import threading

import pytest

import velmora
from velmora import net
from velmora_testsupport import run_script


async def metrics_with_the_global_queue_drained():
    """The runtime's own work (a timer's wake-up, a finished blocking call
    handed in from its thread) passes through the global queue for a moment;
    on a slow build a read can land in that moment, so read until it is
    empty, for at most two seconds."""
    m = velmora.metrics()
    for _ in range(200):
        if m.global_queue_depth == 0:
            break
        await velmora.sleep(0.01)
        m = velmora.metrics()
    return m


def test_the_figures_follow_what_the_runtime_does():
    async def main():
        before = velmora.metrics()
        release = threading.Event()
        sleepers = [velmora.spawn(velmora.sleep(30)) for _ in range(40)]
        blocked = velmora.spawn(velmora.to_thread(release.wait, 30))
        listener = await net.listen("127.0.0.1", 0)
        await velmora.sleep(0.05)
        during = velmora.metrics()
        release.set()
        await blocked
        for t in sleepers:
            t.cancel()
        for t in sleepers:
            try:
                await t
            except velmora.CancelledError:
                pass
        listener.close()
        await velmora.sleep(0.05)
        after = await metrics_with_the_global_queue_drained()
        return before, during, after

    before, during, after = velmora.run(main())
    assert during.workers == len(during.local_queue_depths) == len(during.tasks_run_per_worker)
    assert during.tasks_spawned >= before.tasks_spawned + 41
    assert during.tasks_alive >= 42  # main, the sleepers, the blocked call
    assert during.pending_timers >= 40
    assert during.blocking_busy >= 1 and during.blocking_threads >= during.blocking_busy
    assert during.registered_descriptors >= before.registered_descriptors + 1
    assert after.registered_descriptors == before.registered_descriptors
    assert after.tasks_alive == 1  # main
    # The cancelled sleeps are gone; what is left are the timer service's own
    # engine waits (an engine entry stays until its deadline). `during` may
    # have been read just before the service armed its wait for the sleepers
    # again (after main's sleep fired): one more engine entry than it shows.
    assert after.pending_timers <= during.pending_timers - 40 + 1
    assert after.blocking_busy == 0
    assert after.global_queue_depth == 0
    assert after.tasks_run > during.tasks_run > before.tasks_run
    assert after.tasks_run == sum(after.tasks_run_per_worker)
    assert after.loop_wakeups >= before.loop_wakeups


def test_blocking_calls_waiting_for_a_thread_are_counted():
    proc = run_script("""
        import threading, velmora
        release = threading.Event()

        async def main():
            calls = [velmora.spawn(velmora.to_thread(release.wait, 30)) for _ in range(5)]
            m = None
            for _ in range(200):
                await velmora.sleep(0.01)
                m = velmora.metrics()
                if m.blocking_busy == 2 and m.blocking_queue_depth == 3:
                    break
            release.set()
            await velmora.gather(*calls)
            print(m.blocking_threads, m.blocking_busy, m.blocking_queue_depth)

        velmora.run(main(), blocking_threads=2)
    """, env={"VELMORA_ALLOW_GIL": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2", "2", "3"]


@pytest.mark.velmora  # the suite's runtime: one worker per core, two or more
async def test_counts_from_many_threads_at_once_lose_nothing():
    """Spawns from eight plain threads and from the workers at once: the
    spawn count, summed from its stripes, is exact, every task runs once,
    and the global queue's count is back at zero."""
    per_thread, threads = 300, 8
    ran = []

    async def leaf(i):
        ran.append(i)

    async def fan_out(k):
        for i in range(per_thread):
            velmora.spawn(leaf(k * per_thread + i))
        await velmora.sleep(0)

    start = velmora.metrics()
    ts = [threading.Thread(target=velmora.from_thread.run, args=(fan_out, k))
          for k in range(threads)]
    for t in ts:
        t.start()
    workers = [velmora.spawn(fan_out(threads + k)) for k in range(4)]
    while any(t.is_alive() for t in ts):
        await velmora.sleep(0.005)
    for t in ts:
        t.join()
    await velmora.gather(*workers)
    for _ in range(500):
        if len(ran) == (threads + 4) * per_thread:
            break
        await velmora.sleep(0.01)
    await velmora.sleep(0.05)
    end = await metrics_with_the_global_queue_drained()

    total = (threads + 4) * per_thread
    assert sorted(ran) == list(range(total))
    # Each from_thread.run and each fan_out task is one more spawn.
    assert end.tasks_spawned - start.tasks_spawned >= total + threads + 4
    assert end.global_queue_depth == 0
