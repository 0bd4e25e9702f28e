"""Seeing inside a running runtime: the live tasks and where each waits."""

from __future__ import annotations

import linecache
import sys
from dataclasses import dataclass
from typing import Any, TextIO

from velmora import _runtime
from velmora._task import Task, live_tasks, main_task
from velmora._timers import pending_timers


def all_tasks() -> list[Task[Any]]:
    """A snapshot of the tasks that have started and not finished, main
    included."""
    tasks = live_tasks()
    main = main_task()
    if main is not None and not main.done():
        tasks.insert(0, main)
    return tasks


def _await_chain(coro: Any) -> list[str]:
    """One line per frame of a suspended coroutine stack, outermost first,
    ending with what the innermost one awaits."""
    lines: list[str] = []
    seen = 0
    while coro is not None and seen < 200:
        seen += 1
        frame = getattr(coro, "cr_frame", None) or getattr(coro, "gi_frame", None)
        if frame is None:
            if not hasattr(coro, "cr_frame") and not hasattr(coro, "gi_frame"):
                lines.append(f"  awaiting {coro!r}")
            break
        if getattr(coro, "cr_running", False) or getattr(coro, "gi_running", False):
            # A worker is executing it: its frame is moving under us.
            lines.append(f"  {getattr(coro, '__qualname__', coro)!r} (running on a worker)")
            break
        code = frame.f_code
        lineno = frame.f_lineno
        lines.append(f'  File "{code.co_filename}", line {lineno}, in {code.co_name}')
        text = linecache.getline(code.co_filename, lineno).strip()
        if text:
            lines.append(f"    {text}")
        nxt = getattr(coro, "cr_await", None)
        if nxt is None:
            nxt = getattr(coro, "gi_yieldfrom", None)
        coro = nxt
    return lines


def format_tasks() -> str:
    """dump_tasks()'s text."""
    tasks = all_tasks()
    out = [f"velmora: {len(tasks)} live task(s)"]
    for task in tasks:
        out.append(f"Task {task.name!r} ({task.state()}):")
        out.extend(_await_chain(task.get_coro()))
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
