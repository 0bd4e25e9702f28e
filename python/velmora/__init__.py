"""velmora: a multi-threaded coroutine runtime for free-threaded CPython.

    import velmora

    async def main():
        task = velmora.spawn(work())
        async with velmora.timeout(5):
            return await task

    velmora.run(main())
"""

from velmora import _velmora, aio, from_thread, net, process
from velmora._blocking import to_thread
from velmora._group import TaskGroup, gather
from velmora._introspect import Metrics, all_tasks, dump_tasks, metrics
from velmora._runner import run
from velmora._scope import CancelScope
from velmora._signals import signal
from velmora._sync import Event, Lock, Queue, QueueEmpty, QueueFull, Semaphore
from velmora._task import CancelledError, Task, checkpoint, current_task, spawn
from velmora._time import current_time, fail_after, move_on_after, sleep, timeout

__version__ = _velmora.__version__

__all__ = [
    "CancelScope", "CancelledError", "Event", "Lock", "Metrics", "Queue", "QueueEmpty",
    "QueueFull", "Semaphore", "Task", "TaskGroup", "aio", "all_tasks", "checkpoint",
    "current_task", "current_time", "dump_tasks", "fail_after", "from_thread", "gather",
    "metrics", "move_on_after", "net", "process", "run", "signal", "sleep", "spawn", "timeout",
    "to_thread",
]
