"""Seeing inside a running runtime: the live tasks and where each waits."""

from __future__ import annotations

import linecache
import sys
from typing import Any, TextIO

from velmora._task import Task, live_tasks, main_task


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
