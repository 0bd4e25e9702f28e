"""Watching a busy runtime: prints velmora.metrics() once a second while a
load of tasks, sleeps, blocking calls and socket echoes runs.

    python examples/monitor.py [--seconds 5]
"""

import argparse
import hashlib
import time

import velmora
from velmora import net


async def cpu_bits():
    while True:
        hashlib.sha256(b"x" * 4096).digest()
        await velmora.checkpoint()


async def sleepers():
    while True:
        await velmora.sleep(0.01)


async def blocking_calls():
    while True:
        await velmora.to_thread(time.sleep, 0.005)


async def echo_client(port):
    async with await net.connect("127.0.0.1", port) as stream:
        try:
            while True:
                await stream.send_all(b"ping" * 64)
                await stream.recv(4096)
        except ConnectionError:
            pass  # the server side went first when the load stopped


async def accept_all(listener, group):
    while True:
        conn = await listener.accept()
        group.spawn(serve_one(conn))


async def serve_one(conn):
    async with conn:
        try:
            while data := await conn.recv(4096):
                await conn.send_all(data)
        except ConnectionError:
            pass  # the client went away with the load


def show(m: velmora.Metrics, elapsed: float) -> None:
    print(f"[{elapsed:5.1f}s] workers={m.workers} alive={m.tasks_alive} "
          f"spawned={m.tasks_spawned} run={m.tasks_run} steals={m.steals} parks={m.parks} "
          f"global={m.global_queue_depth} local={list(m.local_queue_depths)} "
          f"fds={m.registered_descriptors} timers={m.pending_timers} "
          f"blocking={m.blocking_busy}/{m.blocking_threads} queued={m.blocking_queue_depth} "
          f"loop_wakeups={m.loop_wakeups}", flush=True)


async def main(seconds: float) -> None:
    listener = await net.listen("127.0.0.1", 0)
    _, port = listener.address
    async with velmora.TaskGroup() as group:
        group.spawn(accept_all(listener, group))
        for _ in range(4):
            group.spawn(cpu_bits())
            group.spawn(echo_client(port))
        for _ in range(50):
            group.spawn(sleepers())
        for _ in range(3):
            group.spawn(blocking_calls())
        start = time.monotonic()
        while (elapsed := time.monotonic() - start) < seconds:
            await velmora.sleep(1)
            show(velmora.metrics(), time.monotonic() - start)
        raise _Done


class _Done(Exception):
    pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    try:
        velmora.run(main(args.seconds))
    except* _Done:
        pass
    print("done")
