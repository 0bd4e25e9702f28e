"""Child processes on the runtime.

    from velmora import process

    done = await process.run(["ls", "-l"], capture_output=True, check=True)
    async with await process.open(["sort"], stdin=PIPE, stdout=PIPE) as proc:
        ...

A child's exit is noticed through a pidfd registered with the runtime's
readiness driver: no SIGCHLD handler is installed and no thread waits for
any child. Every child is reaped by the call that started it (`run`) or by
`Process.wait` / `async with Process` (which kill and reap it when the
waiting task is cancelled). Pipes carry bytes; there is no text mode."""

from __future__ import annotations

import errno
import os
import signal as _signal
import subprocess
import threading
from types import TracebackType
from typing import Any, Awaitable, Callable, Mapping, Self, Sequence

from velmora import _runtime, _time
from velmora import _velmora as _m
from velmora._buffers import release_view
from velmora._readiness import _deadline, _Gate
from velmora._scope import CancelScope
from velmora._task import CancelledError, Task, current_task, spawn

__all__ = ["PIPE", "DEVNULL", "STDOUT", "PipeStream", "Process", "TimeoutExpired",
           "open", "run"]

PIPE = subprocess.PIPE
DEVNULL = subprocess.DEVNULL
STDOUT = subprocess.STDOUT


class TimeoutExpired(subprocess.TimeoutExpired, TimeoutError):
    """`run(..., timeout=...)` ran out of time; the child has been killed and
    reaped. Both `except subprocess.TimeoutExpired` and `except TimeoutError`
    catch it. `output` and `stderr` hold what was captured until then."""


class PipeStream:
    """One end of a pipe to a child: its stdin (send_all, close), or its
    stdout or stderr (recv). Several tasks may receive at once; one task at
    a time may send."""

    def __init__(self, fd: int) -> None:
        os.set_blocking(fd, False)
        self._io = _m.ScheduledIO(fd)  # the caller closes fd if this fails
        self._fd = fd
        self._run_id = _runtime.run_id
        self._closed = False
        self._gate = _Gate()
        self._sending = threading.Lock()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"fd={self._fd}"
        return f"<velmora.process.PipeStream {state}>"

    def fileno(self) -> int:
        return self._fd

    def _check(self) -> None:
        if self._closed:
            raise _closed_pipe()
        if self._run_id != _runtime.run_id:
            raise RuntimeError(f"{self!r} was opened in an earlier velmora.run(); the end of "
                               "that run unregistered it")

    async def _ready(self, arm: Any, clear: Callable[[], None], deadline: float | None) -> bool:
        """Waits for the direction `arm` belongs to; False once past the
        deadline. Raises if the pipe was closed meanwhile."""
        clear()
        ready = await self._gate.wait(arm, deadline)
        if self._closed:
            raise _closed_pipe()
        return ready

    async def recv(self, n: int, timeout: float | None = None) -> bytes:
        """Up to `n` bytes; b"" once the child has closed its end."""
        if not isinstance(n, int) or isinstance(n, bool):
            raise TypeError(f"n must be an int, not {type(n).__name__}")
        if n < 0:
            raise ValueError(f"n must not be negative, not {n}")
        self._check()
        if n == 0:
            return b""
        deadline = _deadline(timeout)
        ready = True
        while True:
            try:
                return os.read(self._fd, n)
            except (BlockingIOError, InterruptedError):
                if not ready:
                    raise TimeoutError() from None
            ready = await self._ready(self._io._arm_r, self._io.clear_r, deadline)

    async def send_all(self, data: Any, timeout: float | None = None) -> None:
        """Writes every byte of a bytes-like object. BrokenPipeError when the
        child has closed its end."""
        self._check()
        view = memoryview(data).cast("B")  # TypeError if not a contiguous buffer
        if not self._sending.acquire(False):
            release_view(view)
            raise RuntimeError(f"another task is already sending on {self!r}; "
                               "send from one task at a time")
        try:
            deadline = _deadline(timeout)
            # One view for the whole send; each slice is made and dropped
            # before the next wait (see velmora._buffers).
            size, sent = view.nbytes, 0
            while sent < size:
                try:
                    sent += os.write(self._fd, view[sent:])
                    continue
                except (BlockingIOError, InterruptedError):
                    pass
                if not await self._ready(self._io._arm_w, self._io.clear_w, deadline):
                    raise TimeoutError()
        finally:
            release_view(view)
            self._sending.release()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # Unregister before closing: the number may be reused at once.
        self._io.close()
        os.close(self._fd)

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        self.close()


def _closed_pipe() -> OSError:
    return OSError(errno.EBADF, "PipeStream is closed")


# Probed once: a kernel without pidfds (before Linux 5.3) or an interpreter
# without os.pidfd_open gets a clear error before any child is started.
_pidfds_work = False


def _require_pidfds() -> None:
    global _pidfds_work
    if _pidfds_work:
        return
    pidfd_open = getattr(os, "pidfd_open", None)
    try:
        if pidfd_open is None:
            raise OSError(errno.ENOSYS, "os.pidfd_open is missing")
        os.close(pidfd_open(os.getpid()))
    except OSError as e:
        if e.errno not in (errno.ENOSYS, errno.EPERM):
            raise
        raise OSError(errno.ENOSYS, "velmora.process needs pidfds (Linux 5.3 or newer) to "
                      f"learn of a child's exit without a SIGCHLD handler: {e.strerror}") from e
    _pidfds_work = True


class Process:
    """A running child process. `await wait()` (or leaving `async with`)
    reaps it; until then it holds a pidfd and its pipes."""

    def __init__(self, popen: subprocess.Popen[bytes], pidfd: int,
                 pipes: tuple[PipeStream | None, PipeStream | None, PipeStream | None]) -> None:
        self._popen = popen
        self._io = _m.ScheduledIO(pidfd)
        self._lock = threading.Lock()  # guards _pidfd against its release
        self._pidfd = pidfd
        self._run_id = _runtime.run_id
        self._gate = _Gate()
        self.stdin, self.stdout, self.stderr = pipes

    def __repr__(self) -> str:
        return f"<velmora.process.Process pid={self.pid} returncode={self.returncode}>"

    @property
    def pid(self) -> int:
        return self._popen.pid

    @property
    def args(self) -> Any:
        return self._popen.args

    @property
    def returncode(self) -> int | None:
        """The exit status once reaped (negative: killed by that signal)."""
        return self._popen.returncode

    def send_signal(self, sig: int) -> None:
        """Sends `sig`; nothing once the child has been reaped. Through the
        pidfd, so a reused process number is never signalled by mistake."""
        with self._lock:
            if self._pidfd < 0 or self._popen.returncode is not None:
                return
            try:
                _signal.pidfd_send_signal(self._pidfd, sig)
            except ProcessLookupError:
                pass  # exited, not reaped yet

    def terminate(self) -> None:
        self.send_signal(_signal.SIGTERM)

    def kill(self) -> None:
        self.send_signal(_signal.SIGKILL)

    async def wait(self) -> int:
        """Waits until the child exits, reaps it and returns its exit status.
        Several tasks may wait at once."""
        popen = self._popen
        while True:
            # Only Popen reaps (by process number, with its own lock), so its
            # returncode stays right for callers that use it directly.
            code = popen.poll()
            if code is not None:
                self._release_pidfd()
                return code
            io = self._io
            if self._run_id != _runtime.run_id:
                io = self._reregister()
            # A pidfd turns readable when the child exits and stays so: the
            # readiness is never cleared, every later arm returns at once.
            await self._gate.wait(io._arm_r, None)

    def _reregister(self) -> _m.ScheduledIO:
        # The end of an earlier run() closed the registration; the pidfd is
        # still ours, so register it with this run's loop.
        with self._lock:
            if self._run_id != _runtime.run_id and self._pidfd >= 0:
                self._io = _m.ScheduledIO(self._pidfd)
                self._run_id = _runtime.run_id
            return self._io

    def _release_pidfd(self) -> None:
        with self._lock:
            fd, self._pidfd = self._pidfd, -1
            if fd >= 0:
                # Closing the registration wakes the other waiters; they find
                # the child reaped.
                self._io.close()
                os.close(fd)

    def _close_pipes(self) -> None:
        for pipe in (self.stdin, self.stdout, self.stderr):
            if pipe is not None:
                pipe.close()

    async def _kill_and_reap(self) -> None:
        self.kill()
        await _despite_cancel(self.wait)

    def __del__(self) -> None:
        # A Process dropped without being waited for: give the descriptor
        # back (Popen's own finalizer takes care of the child).
        if getattr(self, "_pidfd", -1) >= 0:
            try:
                self._release_pidfd()
            except Exception:
                pass

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        """Closes stdin and waits for the child; kills and reaps it instead
        when the task was cancelled (or is, while it waits)."""
        try:
            if exc_type is not None and issubclass(exc_type, CancelledError):
                await self._kill_and_reap()
            else:
                if self.stdin is not None:
                    self.stdin.close()
                try:
                    await self.wait()
                except BaseException:
                    await self._kill_and_reap()
                    raise
        finally:
            self._close_pipes()


async def _despite_cancel(wait: Callable[[], Awaitable[Any]]) -> None:
    """Awaits `wait()` to its end even in a cancelled task: cleanup that must
    finish (a killed child to reap, helper tasks to settle). A cancellation
    that arrives meanwhile stays pending for the awaits after it."""
    if current_task() is None:
        await wait()
        return
    with CancelScope(shield=True):
        await wait()


def _pipe_pair(stdio: Any, child_reads: bool) -> tuple[Any, int | None]:
    """For subprocess.PIPE, a pipe made here: (the child's end, ours). Our
    end is non-blocking; the child's stays blocking (a separate open file
    description). Both are close-on-exec, so concurrent starts on other
    threads do not pass them to their children. Anything else is left to
    Popen."""
    if stdio != PIPE:
        return stdio, None
    r, w = os.pipe()
    return (r, w) if child_reads else (w, r)


async def open(args: str | bytes | os.PathLike[Any] | Sequence[Any], *,
               stdin: Any = None, stdout: Any = None, stderr: Any = None,
               env: Mapping[str, str] | None = None,
               cwd: str | bytes | os.PathLike[Any] | None = None) -> Process:
    """Starts a child. stdin, stdout and stderr take what subprocess.Popen
    takes (PIPE, DEVNULL, STDOUT for stderr, a descriptor or file, None to
    inherit); a PIPE becomes a PipeStream attribute of the Process."""
    _require_pidfds()
    mine: list[int] = []
    theirs: list[int] = []
    child_ends = []
    for stdio, child_reads in ((stdin, True), (stdout, False), (stderr, False)):
        try:
            child_end, our_end = _pipe_pair(stdio, child_reads)
        except BaseException:
            for fd in mine + theirs:
                os.close(fd)
            raise
        child_ends.append(child_end)
        if our_end is not None:
            mine.append(our_end)
            theirs.append(child_end)
    # Started inline on this worker, not on the blocking pool. Popen forks
    # with vfork, so the worker waits only until the child has exec'd (under
    # a millisecond, whatever the parent's size): a short stall, like any
    # system call, and less than a hand-off to a blocking thread and back.
    # And no cancellation can land between the child's start and the moment
    # we hold it: on the pool, a cancel that aborts the call inside Popen
    # would leave a child that nobody reaps.
    popen = None
    try:
        popen = subprocess.Popen(args, stdin=child_ends[0], stdout=child_ends[1],
                                 stderr=child_ends[2], env=env, cwd=cwd)
    finally:
        for fd in theirs:
            os.close(fd)  # the child has its copies
        if popen is None:
            for fd in mine:
                os.close(fd)
    return _adopt(popen, stdin, stdout, stderr, mine)


def _adopt(popen: subprocess.Popen[bytes], stdin: Any, stdout: Any, stderr: Any,
           mine: list[int]) -> Process:
    """Wraps a started child. If that fails (out of descriptors), the child
    is killed and reaped here, blocking briefly: it must not outlive the
    error."""
    pipes: list[PipeStream | None] = []
    owned = list(mine)
    pidfd = -1
    try:
        for stdio in (stdin, stdout, stderr):
            if stdio == PIPE:
                pipes.append(PipeStream(owned[0]))
                owned.pop(0)
            else:
                pipes.append(None)
        pidfd = os.pidfd_open(popen.pid)
        return Process(popen, pidfd, (pipes[0], pipes[1], pipes[2]))
    except BaseException:
        popen.kill()
        popen.wait()
        for pipe in pipes:
            if pipe is not None:
                pipe.close()
        for fd in owned:
            os.close(fd)
        if pidfd >= 0:
            os.close(pidfd)
        raise


async def _read_to_end(pipe: PipeStream, chunks: list[bytes]) -> None:
    while data := await pipe.recv(65536):
        chunks.append(data)


async def _feed(pipe: PipeStream, data: Any) -> None:
    try:
        await pipe.send_all(data)
    except BrokenPipeError:
        pass  # the child exited or closed its stdin without reading it all
    finally:
        pipe.close()


async def _settle(tasks: list[Task[Any]]) -> None:
    for task in tasks:
        waiter = task._done_waiter()
        if waiter is not None:
            await waiter
        task.exception()  # retrieved: a failure of its own is not reported twice


async def _communicate(proc: Process, input: Any, out: list[bytes], err: list[bytes]) -> int:
    """Feeds stdin, drains stdout and stderr into `out` and `err`, reaps the
    child; returns its exit status. The pipes are served by tasks of their
    own, so a child that fills one pipe while we write to another does not
    stall; they have all finished when this returns or raises."""
    tasks = []
    if proc.stdin is not None:
        tasks.append(spawn(_feed(proc.stdin, input)))
    if proc.stdout is not None:
        tasks.append(spawn(_read_to_end(proc.stdout, out)))
    if proc.stderr is not None:
        tasks.append(spawn(_read_to_end(proc.stderr, err)))
    try:
        for task in tasks:
            await task
    except BaseException:
        for task in tasks:
            task.cancel()
        await _despite_cancel(lambda: _settle(tasks))
        raise
    return await proc.wait()


async def run(args: str | bytes | os.PathLike[Any] | Sequence[Any], *, input: Any = None,
              capture_output: bool = False, check: bool = False,
              timeout: float | None = None, env: Mapping[str, str] | None = None,
              cwd: str | bytes | os.PathLike[Any] | None = None
              ) -> subprocess.CompletedProcess[bytes]:
    """Runs a child to completion, like subprocess.run. `input` (bytes) is
    written to its stdin; `capture_output` collects stdout and stderr.
    `check` raises CalledProcessError for a non-zero exit status. On a
    timeout (TimeoutExpired) or a cancellation, the child is killed and
    reaped before the exception propagates."""
    seconds = None if timeout is None else _time._seconds(timeout, "run")
    if input is not None:
        memoryview(input)  # TypeError now, before a child is started
    for name, flag in (("capture_output", capture_output), ("check", check)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
    pipe_out = PIPE if capture_output else None
    proc = await open(args, stdin=PIPE if input is not None else None, stdout=pipe_out,
                      stderr=pipe_out, env=env, cwd=cwd)
    out: list[bytes] = []
    err: list[bytes] = []
    try:
        if seconds is None:
            code = await _communicate(proc, input, out, err)
        else:
            limit = _time.timeout(seconds)
            try:
                async with limit:
                    code = await _communicate(proc, input, out, err)
            except TimeoutError:
                if not limit.expired:
                    raise
                await proc._kill_and_reap()
                raise TimeoutExpired(args, seconds, b"".join(out) if capture_output else None,
                                     b"".join(err) if capture_output else None) from None
    except BaseException:
        await proc._kill_and_reap()
        raise
    finally:
        proc._close_pipes()
    stdout = b"".join(out) if capture_output else None
    stderr = b"".join(err) if capture_output else None
    if check and code:
        raise subprocess.CalledProcessError(code, args, stdout, stderr)
    return subprocess.CompletedProcess(args, code, stdout, stderr)

