"""Shared pieces of the benchmarks: running a velmora Runtime on a thread,
timing with medians, and printing ratio tables."""

import socket
import statistics
import sys
import threading
import time

import velmora._velmora as m


class RawFd:
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd


def allow_registration():
    """On a GIL build the module refuses to register; benchmarks opt in."""
    if sys._is_gil_enabled():
        sys._is_gil_enabled = lambda: False


class Running:
    """A Runtime whose `_run` executes on a background thread."""

    def __init__(self, threads, blocking=4, register=False):
        self.rt = m.Runtime(threads, blocking, 30, False, [])
        if register:
            allow_registration()
            m.set_runtime(self.rt)

    def __enter__(self):
        a, b = socket.socketpair()
        self.rt._ssock_r, self.rt._ssock_w = RawFd(a.detach()), RawFd(b.detach())
        self.rt._stopping = False
        self.thread = threading.Thread(target=self.rt._run, daemon=True)
        self.thread.start()
        return self.rt

    def __exit__(self, *exc):
        self.rt._stopping = True
        self.thread.join()


def median_time(fn, runs=5):
    """Median wall time of `fn()` over `runs` runs (after one warm-up)."""
    fn()
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def report(title, rows):
    """rows: (label, velmora seconds, baseline seconds, baseline name)."""
    print(f"\n{title}")
    print(f"{'case':<34} {'velmora':>10} {'baseline':>10} {'speed-up':>9}")
    for label, ours, base, base_name in rows:
        print(f"{label:<34} {ours * 1000:>8.1f}ms {base * 1000:>8.1f}ms {base / ours:>8.2f}x"
              f"  (vs {base_name})")
