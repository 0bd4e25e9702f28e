"""TCP streams on the runtime: non-blocking sockets driven by descriptor
readiness."""

from __future__ import annotations

import errno
import socket
import ssl
import threading
import time
from types import TracebackType
from typing import Any, Self

from velmora import _sockio
from velmora import _tls as _tlsmod
from velmora import _velmora as _m
from velmora import _runtime, _time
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


class _Gate:
    """Lets several tasks wait for one direction of a descriptor.

    The engine keeps one waiter per direction, and a second arm replaces the
    first. So one task at a time arms; the others wait for the end of its
    turn and then try their operation again (the kernel hands each of them
    its own connection or bytes)."""

    __slots__ = ("_lock", "_armed", "_turn")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._armed = False
        self._turn: _m.Event | None = None

    async def wait(self, arm: Any, deadline: float | None) -> bool:
        """Waits for readiness; False once the deadline has passed."""
        lock = self._lock
        lock.acquire()
        if self._armed:
            turn = self._turn
            if turn is None:
                self._turn = turn = _m.Event()
        else:
            self._armed = True
            turn = None
        lock.release()
        if turn is not None:
            if deadline is None:
                await turn.waiter(None)
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            await turn.waiter(max(1, int(left * 1_000_000)))
            return True
        try:
            return await _until_ready(arm, deadline)
        finally:
            lock.acquire()
            self._armed = False
            turn = self._turn
            self._turn = None
            lock.release()
            if turn is not None:
                turn.set()


async def _until_ready(arm: Any, deadline: float | None) -> bool:
    """Waits until readiness is recorded (True), or returns False once the
    deadline has passed. Arming records the readiness tick that a later
    clear_r()/clear_w() compares against."""
    while True:
        if deadline is not None and deadline - time.monotonic() <= 0:
            return arm(0) is None
        waiter = arm(_remaining_us(deadline))
        if waiter is None:
            return True
        await waiter


def _closed_error(what: _Registered) -> OSError:
    return OSError(errno.EBADF, f"{type(what).__name__} is closed")


class _Registered:
    """A non-blocking socket registered with the runtime's readiness driver."""

    def __init__(self, sock: socket.socket) -> None:
        sock.setblocking(False)
        self._sock = sock
        self._fd = sock.fileno()
        self._io = _m.ScheduledIO(self._fd)
        self._run_id = _runtime.run_id
        self._closed = False
        self._read_gate = _Gate()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"fd={self._fd}"
        return f"<velmora.net.{type(self).__name__} {state}>"

    def _check(self) -> None:
        """Refuses a socket that is closed or belongs to an earlier run."""
        if self._closed:
            raise _closed_error(self)
        if self._run_id != _runtime.run_id:
            raise RuntimeError(
                f"{self!r} was opened in an earlier velmora.run(); the end of that run "
                "unregistered it: open a new one in this run")

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # Unregister first: once the socket closes, its number may be reused.
        # Closing wakes the tasks waiting on it; they find it closed.
        self._io.close()
        self._sock.close()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        self.close()


class Stream(_Registered):
    """A connected TCP socket, plain or TLS. Several tasks may receive from
    it at once (each gets its own bytes); one task at a time may send."""

    # The TLS state once a handshake has succeeded (velmora._tls); None: plain.
    _tls: _tlsmod.TLS | None = None

    def __init__(self, sock: socket.socket) -> None:
        super().__init__(sock)
        self._sending = threading.Lock()

    @property
    def socket(self) -> socket.socket:
        return self._sock

    # --- TLS ---

    @property
    def ssl_object(self) -> ssl.SSLObject | None:
        """The TLS connection (peer certificate, version, cipher, ALPN), or
        None on a plain stream."""
        return None if self._tls is None else self._tls.ssl_object

    async def start_tls(self, context: ssl.SSLContext, *, server_hostname: str | None = None,
                        server_side: bool = False, timeout: float | None = None) -> Self:
        """Upgrades a plain stream to TLS (STARTTLS): runs the handshake and
        returns the stream itself. Nothing else may use the stream meanwhile.
        A failed, timed-out or cancelled handshake closes the stream."""
        _tlsmod.check_context(context)
        if not isinstance(server_side, bool):
            raise TypeError(f"server_side must be a bool, not {type(server_side).__name__}")
        self._check()
        if self._tls is not None:
            raise ValueError(f"{self!r} already speaks TLS")
        await _tlsmod.start(self, context, server_side=server_side,
                         server_hostname=server_hostname, deadline=_deadline(timeout))
        return self

    def close(self) -> None:
        # Our close_notify, if it fits into the socket at once.
        if self._tls is not None and not self._closed:
            self._tls.close_notify()
        super().close()

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        # Leaving `async with` normally waits for our close_notify to leave
        # (briefly): the peer must not take the end for a truncation.
        try:
            if self._tls is not None and not self._closed and exc_type is None:
                await self._tls.goodbye()
        finally:
            self.close()

    # --- end TLS ---

    # Reads and writes go through velmora._sockio: on a non-blocking socket
    # it keeps the interpreter across the system call (the socket module
    # hands it to any waiting thread, the run loop above all, and then waits
    # to get it back) and answers "would block" with None, not an exception.

    async def recv(self, n: int, timeout: float | None = None) -> bytes:
        """Up to `n` bytes; b"" once the peer has closed its side."""
        if self._run_id != _runtime.run_id or self._closed:
            self._check()
        if self._tls is not None:
            return await self._tls.recv(n, timeout)
        if n == 0:
            return b""
        io, fd = self._io, self._fd
        if timeout is None:
            # The common case, without the deadline bookkeeping.
            while True:
                data = _sockio.recv(fd, n)
                if data is not None:
                    return data
                io.clear_r()
                await self._read_gate.wait(io._arm_r, None)
                if self._closed:
                    raise _closed_error(self)
        deadline = _deadline(timeout)
        while True:
            ready = await self._read_gate.wait(io._arm_r, deadline)
            if self._closed:
                raise _closed_error(self)
            data = _sockio.recv(fd, n)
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

    async def send_all(self, data: Any, timeout: float | None = None) -> None:
        """Sends every byte of a bytes-like object (a contiguous buffer of
        any item size)."""
        if self._run_id != _runtime.run_id or self._closed:
            self._check()
        if self._tls is not None:
            return await self._tls.send_all(data, timeout)
        if not self._sending.acquire(False):
            raise RuntimeError(f"another task is already sending on {self!r}; "
                               "send from one task at a time")
        try:
            if type(data) is bytes:
                size = len(data)
            else:
                data = memoryview(data).cast("B")  # TypeError if not contiguous
                size = data.nbytes
            sent = _sockio.send(self._fd, data)
            if sent == size:
                return  # the common case: all of it fitted into the socket buffer
            deadline = _deadline(timeout)
            view = memoryview(data)[sent or 0:]
            while view:
                sent = _sockio.send(self._fd, view)
                if sent is None:
                    await _wait_writable(self._io, deadline)
                    if self._closed:
                        raise _closed_error(self)
                else:
                    view = view[sent:]
        finally:
            self._sending.release()


class Listener(_Registered):
    """A listening TCP socket; several tasks may accept on it at once."""

    # With TLS: the handshakes in progress and the streams ready for accept().
    _tls: _tlsmod.Acceptor | None = None

    @property
    def address(self) -> tuple[str, int]:
        host, port = self._sock.getsockname()[:2]
        return host, port

    @property
    def failed_handshakes(self) -> int:
        """TLS clients whose handshake failed or stalled (closed, not accepted)."""
        return 0 if self._tls is None else self._tls.failed_handshakes

    def close(self) -> None:
        if self._tls is not None:
            self._tls.close()
        super().close()

    async def accept(self, timeout: float | None = None) -> Stream:
        """The next connection; with TLS, the next one whose handshake is done."""
        self._check()
        if self._tls is not None:
            return await self._tls.accept(timeout)
        return await self._accept_tcp(timeout)

    async def _accept_tcp(self, timeout: float | None = None) -> Stream:
        self._check()
        deadline = _deadline(timeout)
        io = self._io
        ready = True
        while True:
            try:
                conn, _ = self._sock.accept()
                return Stream(conn)
            except (BlockingIOError, InterruptedError):
                if not ready:
                    raise TimeoutError() from None
                io.clear_r()
            except OSError as e:
                if self._closed:
                    raise _closed_error(self) from None
                if e.errno not in (errno.ECONNABORTED, errno.EPROTO):
                    raise
                continue
            ready = await self._read_gate.wait(io._arm_r, deadline)
            if self._closed:
                raise _closed_error(self)


async def _wait_writable(io: _m.ScheduledIO, deadline: float | None) -> None:
    waiter = io._arm_w(_remaining_us(deadline))
    if waiter is None:
        io.clear_w()
    else:
        await waiter


def _check_port(port: Any) -> None:
    if not isinstance(port, int) or isinstance(port, bool):
        raise TypeError(f"port must be an int, not {type(port).__name__}")
    if not 0 <= port <= 65535:
        raise ValueError(f"port must be in 0-65535, not {port}")


async def connect(host: str, port: int, *, ssl: ssl.SSLContext | bool | None = None,
                  server_hostname: str | None = None, timeout: float | None = None) -> Stream:
    """Opens a TCP connection to (host, port). With `ssl` (a client
    SSLContext, or True for a default one that verifies the server's
    certificate), the TLS handshake runs too, within the same `timeout`;
    the certificate must match `server_hostname` (default: `host`)."""
    context = _tlsmod.client_context(ssl, server_hostname)
    _check_port(port)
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
            stream = await _connect_one(sock, addr, deadline)
        except OSError as e:
            last = e
            continue
        if context is not None:
            await _tlsmod.start(stream, context, server_side=False,
                             server_hostname=host if server_hostname is None else server_hostname,
                             deadline=deadline)
        return stream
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


async def listen(host: str, port: int, backlog: int = 128, *,
                 ssl: ssl.SSLContext | None = None, handshake_timeout: float = 60.0) -> Listener:
    """A TCP listener bound to (host, port); port 0 picks a free port.

    With `ssl` (a server SSLContext), each connection's TLS handshake runs
    in a task of its own and accept() returns streams whose handshake is
    done. A client whose handshake fails, or does not finish within
    `handshake_timeout` seconds, is closed and counted in
    `failed_handshakes`; it delays no other client."""
    context = _tlsmod.server_context(ssl)
    _check_port(port)
    if context is not None:
        handshake_timeout = _time._seconds(handshake_timeout, "listen")
        if handshake_timeout <= 0:
            raise ValueError("handshake_timeout must be positive")
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, type_, proto, _, addr = infos[0]
    sock = socket.socket(family, type_, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(addr)
        sock.listen(backlog)
        listener = Listener(sock)
    except BaseException:
        sock.close()
        raise
    if context is not None:
        try:
            listener._tls = _tlsmod.Acceptor(listener, context, handshake_timeout, backlog)
        except BaseException:
            listener.close()
            raise
    return listener
