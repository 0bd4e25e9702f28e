"""What a test can see of the process's operating-system resources: open
descriptors and child processes."""

import os


def open_fds():
    """The open descriptors with what each refers to. Compare as sets
    (`after <= before`): a descriptor that an earlier run's engine releases
    late (its epoll instance) only disappears, while a leaked one appears."""
    out = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            out.add((name, os.readlink(f"/proc/self/fd/{name}")))
        except OSError:
            pass  # the listing's own descriptor, already gone
    return out


def child_pids():
    """Every child of this process, running or not yet reaped."""
    pids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/children") as f:
                pids.update(int(p) for p in f.read().split())
        except FileNotFoundError:
            pass  # the thread has exited
    return pids


def reaped(pid):
    """True once `pid` is no child of ours any more, not even a zombie."""
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return True
    return False
