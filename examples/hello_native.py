"""Runs a few thousand coroutines on the native engine and reports where
they ran. Uses the module directly; the friendly API lives in `velmora`."""

import os
import socket
import sys
import threading
import time
import types

import velmora._velmora as m


class RawFd:
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd


@types.coroutine
def pass_turn():
    yield None


def main():
    if sys._is_gil_enabled():
        print("note: this interpreter has the GIL enabled; registering anyway for the demo "
              "(correct, but Python code does not run in parallel)", file=sys.stderr)
        sys._is_gil_enabled = lambda: False
    rt = m.Runtime(os.cpu_count() or 2, 4, 30, True, [])
    m.set_runtime(rt)
    a, b = socket.socketpair()
    rt._ssock_r, rt._ssock_w = RawFd(a.detach()), RawFd(b.detach())
    loop = threading.Thread(target=rt._run)
    loop.start()

    n = 10_000
    workers = set()
    finished = threading.Event()
    lock = threading.Lock()
    count = 0

    async def job():
        nonlocal count
        await pass_turn()
        with lock:
            workers.add(threading.get_ident())
            count += 1
            if count == n:
                finished.set()

    start = time.perf_counter()
    for _ in range(n):
        rt._spawn_coro(job())
    finished.wait()
    elapsed = time.perf_counter() - start
    rt._stopping = True
    loop.join()
    print(f"ran {n} coroutines on {len(workers)} worker threads in {elapsed * 1000:.1f} ms")


if __name__ == "__main__":
    main()
