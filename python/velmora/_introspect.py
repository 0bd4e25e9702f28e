"""Seeing inside a running runtime: the live tasks and where each waits."""

from __future__ import annotations

import linecache
import sys
import threading
from dataclasses import dataclass
from typing import Any, TextIO

from velmora import _runtime
from velmora._task import Task, live_tasks, main_task
from velmora._timers import pending_timers


# One dump at a time: a task held still by one is not also held by another
# (which would report it running). Reentrant for a dump that a signal starts
# on a thread that is dumping already.
_dumping = threading.RLock()


def all_tasks() -> list[Task[Any]]:
    """A snapshot of the tasks that have started and not finished, main
    included."""
    tasks = live_tasks()
    main = main_task()
    if main is not None and not main.done():
        tasks.insert(0, main)
    return tasks


def _await_chain(task: Task[Any]) -> list[str]:
    """One line per frame of a task's suspended coroutine stack, outermost
    first, ending with what the innermost one awaits."""
    coro = task.get_coro()
    # A step rewrites the coroutines' frames without a lock: they are read
    # only while the task is held still, and a task being stepped is not read.
    if not task._hold_still():
        return [f"  {getattr(coro, '__qualname__', coro)!r} (running on a worker)"]
    try:
        frames, awaited = _walk(coro)
    finally:
        task._let_go()
    lines: list[str] = []
    for code, lineno in frames:
        lines.append(f'  File "{code.co_filename}", line {lineno}, in {code.co_name}')
        text = linecache.getline(code.co_filename, lineno).strip() if lineno else ""
        if text:
            lines.append(f"    {text}")
    if awaited is not None:
        lines.append(f"  awaiting {awaited!r}")
    return lines


def _walk(coro: Any) -> tuple[list[tuple[Any, int]], Any]:
    """The (code, line) of each frame of a held-still coroutine stack, and
    the object that is not a coroutine at its end (None when there is none).
    Nothing here may outlive the hold but the code objects and that object:
    a frame's line is read from the live frame."""
    frames: list[tuple[Any, int]] = []
    while coro is not None and len(frames) < 200:
        frame = getattr(coro, "cr_frame", None) or getattr(coro, "gi_frame", None)
        if frame is None:
            if not hasattr(coro, "cr_frame") and not hasattr(coro, "gi_frame"):
                return frames, coro
            break
        frames.append((frame.f_code, frame.f_lineno or 0))
        nxt = getattr(coro, "cr_await", None)
        if nxt is None:
            nxt = getattr(coro, "gi_yieldfrom", None)
        coro = nxt
    return frames, None


def format_tasks() -> str:
    """dump_tasks()'s text."""
    tasks = all_tasks()
    out = [f"velmora: {len(tasks)} live task(s)"]
    with _dumping:
        for task in tasks:
            out.append(f"Task {task.name!r} ({task.state()}):")
            out.extend(_await_chain(task))
    return "\n".join(out) + "\n"


def dump_tasks(file: TextIO | None = None) -> None:
    """Writes every live task with its name, state and await chain (like a
    thread dump) to `file` (standard error by default)."""
    if file is None:
        file = sys.stderr
    file.write(format_tasks())
    file.flush()


@dataclass(frozen=True)
class Metrics:
    """A snapshot of the runtime's statistics (velmora.metrics()). Counts
    since the runtime was created unless said otherwise."""

    workers: int                        # worker threads
    tasks_spawned: int                  # coroutines handed to the workers
    tasks_alive: int                    # tasks started and not finished, now
    tasks_run: int                      # task steps and callbacks run
    steals: int                         # tasks taken from another worker's queue
    parks: int                          # times a worker went to sleep
    global_queue_depth: int             # now
    local_queue_depths: tuple[int, ...]  # now, one per worker
    registered_descriptors: int         # now
    pending_timers: int                 # now: sleeps and timeouts to come
    blocking_threads: int               # now
    blocking_busy: int                  # now: blocking threads running a call
    blocking_queue_depth: int           # now: calls waiting for a thread
    loop_wakeups: int                   # times the run loop's wait returned
    tasks_run_per_worker: tuple[int, ...]
    steals_per_worker: tuple[int, ...]
    parks_per_worker: tuple[int, ...]


def metrics() -> Metrics:
    """The runtime's statistics. The counts are kept per worker (or by the
    one thread that changes them) and summed here: keeping them costs the
    workers no shared memory traffic."""
    raw = _runtime.current_runtime()._metrics()
    return Metrics(
        workers=raw["workers"],
        tasks_spawned=raw["spawned"],
        tasks_alive=len(all_tasks()),
        tasks_run=sum(raw["tasks_run"]),
        steals=sum(raw["steals"]),
        parks=sum(raw["parks"]),
        global_queue_depth=raw["global_queue_depth"],
        local_queue_depths=tuple(raw["local_queue_depths"]),
        registered_descriptors=raw["registered_descriptors"],
        pending_timers=raw["pending_timers"] + pending_timers(),
        blocking_threads=raw["blocking_threads"],
        blocking_busy=raw["blocking_busy"],
        blocking_queue_depth=raw["blocking_queue_depth"],
        loop_wakeups=raw["loop_wakeups"],
        tasks_run_per_worker=tuple(raw["tasks_run"]),
        steals_per_worker=tuple(raw["steals"]),
        parks_per_worker=tuple(raw["parks"]),
    )
