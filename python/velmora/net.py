"""TCP streams on the runtime: non-blocking sockets driven by descriptor
readiness."""

from __future__ import annotations

import errno
import socket
import time
from types import TracebackType
from typing import Any, Self

from velmora import _sockio
from velmora import _velmora as _m
from velmora import _time
from velmora._blocking import to_thread
from velmora._task import current_task

__all__ = ["Stream", "Listener", "connect", "listen"]


def _deadline(timeout: float | None) -> float | None:
    return None if timeout is None else time.monotonic() + timeout


def _remaining_us(deadline: float | None) -> int | None:
    if deadline is None:
        return None
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError()
    return max(1, int(left * 1_000_000))


async def _until_readable(io: _m.ScheduledIO, deadline: float | None) -> bool:
    """Waits until read readiness is recorded (True), or returns False once
    the deadline has passed. Arming records the readiness tick that a later
    clear_r() compares against."""
    while True:
        if deadline is not None and deadline - time.monotonic() <= 0:
            return io._arm_r(0) is None
        waiter = io._arm_r(_remaining_us(deadline))
        if waiter is None:
            return True
        await waiter


async def _wait_writable(io: _m.ScheduledIO, deadline: float | None) -> None:
    waiter = io._arm_w(_remaining_us(deadline))
    if waiter is None:
        io.clear_w()
    else:
        await waiter


class _Registered:
    """A non-blocking socket registered with the runtime's readiness driver."""

    def __init__(self, sock: socket.socket) -> None:
        sock.setblocking(False)
        self._sock = sock
        self._io = _m.ScheduledIO(sock.fileno())
        self._closed = False

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # Unregister first: once the socket closes, its number may be reused.
        self._io.close()
        self._sock.close()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        self.close()


class Stream(_Registered):
    """A connected TCP socket."""

    @property
    def socket(self) -> socket.socket:
        return self._sock

    # Reads and writes go through velmora._sockio: on a non-blocking socket
    # it keeps the interpreter across the system call (the socket module
    # hands it to any waiting thread, the run loop above all, and then waits
    # to get it back) and answers "would block" with None, not an exception.

    async def recv(self, n: int, timeout: float | None = None) -> bytes:
        """Up to `n` bytes; b"" once the peer has closed its side."""
        io, sock = self._io, self._sock
        if timeout is None:
            # The common case, without the deadline bookkeeping.
            while True:
                waiter = io._arm_r()
                if waiter is not None:
                    await waiter
                    continue
                data = _sockio.recv(sock.fileno(), n)
                if data is not None:
                    return data
                io.clear_r()
        deadline = _deadline(timeout)
        while True:
            ready = await _until_readable(io, deadline)
            data = _sockio.recv(sock.fileno(), n)
            if data is not None:
                # Readiness stays recorded: a short read does not prove the
                # socket drained (the end of stream may follow the data in
                # the same edge).
                return data
            if not ready:
                raise TimeoutError()
            # Nothing there after all: forget the recorded readiness unless a
            # newer edge arrived since it was recorded.
            io.clear_r()

    async def send_all(self, data: bytes, timeout: float | None = None) -> None:
        sock = self._sock
        sent = _sockio.send(sock.fileno(), data)
        if sent == len(data):
            return  # the common case: all of it fitted into the socket buffer
        deadline = _deadline(timeout)
        view = memoryview(data)[sent or 0:]
        while view:
            sent = _sockio.send(sock.fileno(), view)
            if sent is None:
                await _wait_writable(self._io, deadline)
            else:
                view = view[sent:]


class Listener(_Registered):
    """A listening TCP socket."""

    @property
    def address(self) -> tuple[str, int]:
        host, port = self._sock.getsockname()[:2]
        return host, port

    async def accept(self, timeout: float | None = None) -> Stream:
        deadline = _deadline(timeout)
        io = self._io
        while True:
            ready = await _until_readable(io, deadline)
            try:
                conn, _ = self._sock.accept()
                return Stream(conn)
            except (BlockingIOError, InterruptedError):
                if not ready:
                    raise TimeoutError() from None
                io.clear_r()
            except OSError as e:
                if e.errno not in (errno.ECONNABORTED, errno.EPROTO):
                    raise


async def connect(host: str, port: int, *, timeout: float | None = None) -> Stream:
    """Opens a TCP connection to (host, port)."""
    deadline = _deadline(timeout)
    if deadline is None or current_task() is None:
        infos = await _resolve(host, port)
    else:
        # The deadline covers the name lookup too.
        async with _time.timeout(max(0.0, deadline - time.monotonic())):
            infos = await _resolve(host, port)
    last: OSError | None = None
    for family, type_, proto, _, addr in infos:
        sock = socket.socket(family, type_, proto)
        try:
            return await _connect_one(sock, addr, deadline)
        except OSError as e:
            last = e
    raise last if last is not None else OSError(f"cannot resolve {host!r}")


async def _resolve(host: str, port: int) -> list[Any]:
    try:
        # An address literal needs no lookup, so no trip to a blocking thread.
        return socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                  flags=socket.AI_NUMERICHOST)
    except socket.gaierror:
        return await to_thread(socket.getaddrinfo, host, port, type=socket.SOCK_STREAM)


async def _connect_one(sock: socket.socket, addr: Any, deadline: float | None) -> Stream:
    stream = None
    try:
        sock.setblocking(False)
        try:
            sock.connect(addr)
        except (BlockingIOError, InterruptedError):
            pass
        stream = Stream(sock)
        while True:
            err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err != 0:
                raise OSError(err, f"connect to {addr}: {errno.errorcode.get(err, err)}")
            try:
                sock.getpeername()
                return stream
            except OSError as e:
                if e.errno != errno.ENOTCONN:
                    raise
            await _wait_writable(stream._io, deadline)
    except BaseException:
        if stream is not None:
            stream.close()
        else:
            sock.close()
        raise


async def listen(host: str, port: int, backlog: int = 128) -> Listener:
    """A TCP listener bound to (host, port); port 0 picks a free port."""
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, type_, proto, _, addr = infos[0]
    sock = socket.socket(family, type_, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(addr)
        sock.listen(backlog)
        return Listener(sock)
    except BaseException:
        sock.close()
        raise
