"""TCP streams on the runtime: non-blocking sockets driven by descriptor
readiness."""

from __future__ import annotations

import errno
import os
import socket
import ssl
import stat
import threading
import time
from types import TracebackType
from typing import Any, Self

from velmora import _sockio
from velmora import _tls as _tlsmod
from velmora import _velmora as _m
from velmora import _runtime, _taskcore, _time
from velmora._blocking import to_thread
from velmora._buffers import release_view
from velmora._readiness import _deadline, _Gate, _remaining_us, _until_ready
from velmora._task import current_task

__all__ = ["Stream", "Listener", "connect", "listen"]

_sockio.configure(_m.Event, _m.ScheduledIO, _taskcore.READY)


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
        self._close_socket()

    def _close_socket(self) -> None:
        self._sock.close()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        self.close()


class _GuardedSocket(_Registered):
    """A registered socket whose system calls run from Python (a listener's
    accept, a datagram socket's sends and receives), on any worker.

    close() waits for the calls in progress: on a free-threaded build
    another worker may be between reading the socket's descriptor and the
    system call, and a close meanwhile would let that call reach a closed
    descriptor, or a number the system has given to a new file (another
    connection's data). The calls never block (the socket is non-blocking),
    so the wait is short. A stream guards its calls natively instead."""

    def __init__(self, sock: socket.socket) -> None:
        super().__init__(sock)
        self._calls = threading.Lock()

    def _sock_call(self, call: Any, *args: Any) -> Any:
        """`call(*args)` on the socket, unless it is closed."""
        with self._calls:
            if self._closed:
                raise _closed_error(self)
            return call(*args)

    def _close_socket(self) -> None:
        with self._calls:  # the calls in progress end first
            self._sock.close()

    async def _read_when_ready(self, timeout: float | None, retry: tuple[int, ...],
                               call: Any, *args: Any) -> Any:
        """`call(*args)` on the socket, waiting for readiness while it would
        block; TimeoutError once `timeout` has passed. An OSError whose errno
        is in `retry` is tried again at once."""
        self._check()
        deadline = _deadline(timeout)
        io = self._io
        ready = True
        while True:
            try:
                return self._sock_call(call, *args)
            except (BlockingIOError, InterruptedError):
                if not ready:
                    raise TimeoutError() from None
                io.clear_r()
            except OSError as e:
                if self._closed:
                    raise _closed_error(self) from None
                if e.errno not in retry:
                    raise
                continue
            ready = await self._read_gate.wait(io._arm_r, deadline)
            if self._closed:
                raise _closed_error(self)


class Stream(_Registered, _sockio.StreamCore):
    """A connected TCP socket, plain or TLS. Several tasks may receive from
    it at once (each gets its own bytes); one task at a time may send.

    recv() and send_all() are native (velmora._sockio.StreamCore): a plain
    stream's receive, and a send of bytes that fit into the socket at once,
    run without a Python frame; everything else comes to the methods below.
    The TLS state (velmora._tls), once a handshake has succeeded, is in
    `_tls` (None: plain)."""

    _tls: _tlsmod.TLS | None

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

    async def _recv_slow(self, n: int, timeout: float | None = None) -> bytes:
        """recv() over TLS, with a timeout, or of a closed stream."""
        if self._run_id != _runtime.run_id or self._closed:
            self._check()
        if self._tls is not None:
            return await self._tls.recv(n, timeout)
        if n == 0:
            return b""
        io = self._io
        if timeout is None:
            while True:
                data = self._recv_some(n)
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
            data = self._recv_some(n)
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

    async def _send_all_slow(self, data: Any, timeout: float | None = None) -> None:
        """send_all() over TLS, of a buffer other than bytes, or of a closed
        stream."""
        if self._run_id != _runtime.run_id or self._closed:
            self._check()
        if self._tls is not None:
            return await self._tls.send_all(data, timeout)
        if not self._claim_send():
            raise RuntimeError(f"another task is already sending on {self!r}; "
                               "send from one task at a time")
        view = None
        try:
            if type(data) is bytes:
                size = len(data)
            else:
                data = view = memoryview(data).cast("B")  # TypeError if not contiguous
                size = data.nbytes
            sent = self._send_some(data)
            if sent != size:
                await self._send_remaining(data, sent or 0, timeout)
        finally:
            if view is not None:
                release_view(view)  # see velmora._buffers
            self._release_send()

    async def _send_rest(self, data: bytes, sent: int, timeout: float | None) -> None:
        """The rest of a native send_all() whose first send fell short; the
        sending claim passed on to it."""
        try:
            await self._send_remaining(data, sent, timeout)
        finally:
            self._release_send()

    async def _send_remaining(self, data: Any, sent: int, timeout: float | None) -> None:
        deadline = _deadline(timeout)
        # One view for the whole send; each slice is made and dropped before
        # the next wait (see velmora._buffers).
        view = memoryview(data)
        try:
            size = view.nbytes
            while sent < size:
                done = self._send_some(view[sent:])
                if done is None:
                    await _wait_writable(self._io, deadline)
                    if self._closed:
                        raise _closed_error(self)
                else:
                    sent += done
        finally:
            release_view(view)


class Listener(_GuardedSocket):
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
        # A connection aborted before it was accepted is the client's
        # business: the next one is taken at once.
        conn, _ = await self._read_when_ready(timeout, (errno.ECONNABORTED, errno.EPROTO),
                                              self._sock.accept)
        return Stream(conn)


async def _wait_writable(io: _m.ScheduledIO, deadline: float | None) -> None:
    waiter = io._arm_w(_remaining_us(deadline))
    if waiter is None:
        io.clear_w()
    else:
        await waiter


def _check_port(port: Any) -> int:
    if not isinstance(port, int) or isinstance(port, bool):
        raise TypeError(f"port must be an int, not {type(port).__name__}")
    if not 0 <= port <= 65535:
        raise ValueError(f"port must be in 0..65535, not {port}")
    return port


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


async def _resolve(host: str, port: int, type_: int = socket.SOCK_STREAM,
                   flags: int = 0) -> list[Any]:
    try:
        # An address literal needs no lookup, so no trip to a blocking thread.
        return socket.getaddrinfo(host, port, type=type_, flags=flags | socket.AI_NUMERICHOST)
    except socket.gaierror:
        return await to_thread(socket.getaddrinfo, host, port, type=type_, flags=flags)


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


# Unix domain sockets ----------------------------------------------------------

__all__ += ["UnixListener", "connect_unix", "listen_unix"]

# sun_path holds 108 bytes: a file name needs its terminating NUL, a name in
# the abstract namespace (a leading NUL byte) does not.
_SUN_PATH = 108


def _unix_path(path: str | bytes | os.PathLike[Any]) -> str | bytes:
    """The path as the socket module takes it; refuses one that does not fit
    before anything is opened."""
    p = os.fspath(path)
    raw = os.fsencode(p)
    if not raw:
        raise ValueError("a Unix socket path cannot be empty")
    abstract = raw[0] == 0
    if not abstract and b"\0" in raw:
        raise ValueError(f"a Unix socket path cannot contain NUL bytes: {p!r}")
    limit = _SUN_PATH if abstract else _SUN_PATH - 1
    if len(raw) > limit:
        raise OSError(errno.ENAMETOOLONG,
                      f"Unix socket path too long ({len(raw)} bytes, at most {limit} fit)", p)
    return p


def _is_abstract(path: str | bytes) -> bool:
    return path[:1] in ("\0", b"\0")


def _clear_socket_file(path: str | bytes, replace: bool) -> None:
    """Makes room for a new socket at `path`: only a socket file is ever
    removed, and only when the caller asked for it."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(st.st_mode):
        raise FileExistsError(errno.EEXIST, "a file that is not a socket is in the way", path)
    if not replace:
        raise FileExistsError(errno.EADDRINUSE,
                              "a socket file exists already (replace=True removes it)", path)
    os.unlink(path)


class UnixListener(Listener):
    """A listening Unix domain socket. Closing it removes its socket file,
    unless another file has taken the path since."""

    def __init__(self, sock: socket.socket, path: str | bytes) -> None:
        self._path = path
        self._file: tuple[int, int] | None = None
        if not _is_abstract(path):
            st = os.lstat(path)
            self._file = (st.st_dev, st.st_ino)
        super().__init__(sock)

    @property
    def address(self) -> str | bytes:  # type: ignore[override]
        """The path the listener is bound to."""
        return self._path

    def close(self) -> None:
        if self._closed:
            return
        super().close()
        if self._file is not None:
            try:
                st = os.lstat(self._path)
                if (st.st_dev, st.st_ino) == self._file:
                    os.unlink(self._path)
            except OSError:
                pass  # gone already, or no longer ours to remove


async def listen_unix(path: str | bytes | os.PathLike[Any], *, backlog: int = 128,
                      replace: bool = False) -> UnixListener:
    """A listener on a Unix domain socket at `path` (a leading NUL byte names
    one in the abstract namespace). A socket file already at `path` is an
    error unless `replace` is true; any other file there always is."""
    address = _unix_path(path)
    if not isinstance(replace, bool):
        raise TypeError(f"replace must be a bool, not {type(replace).__name__}")
    if not _is_abstract(address):
        _clear_socket_file(address, replace)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bound = False
    try:
        sock.bind(address)
        bound = True
        sock.listen(backlog)
        return UnixListener(sock, address)
    except BaseException:
        sock.close()
        if bound and not _is_abstract(address):
            try:
                os.unlink(address)
            except OSError:
                pass
        raise


async def connect_unix(path: str | bytes | os.PathLike[Any], *,
                       timeout: float | None = None) -> Stream:
    """Connects to the Unix domain socket at `path`."""
    address = _unix_path(path)
    deadline = _deadline(timeout)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.setblocking(False)
        pause = 0.001
        while True:
            try:
                sock.connect(address)
                return Stream(sock)
            except (BlockingIOError, InterruptedError):
                pass
            # The listener's backlog is full. Unlike TCP, a non-blocking Unix
            # connect does not go on in the background and no readiness edge
            # announces room, so try again after a growing pause.
            if deadline is not None and time.monotonic() + pause > deadline:
                raise TimeoutError(f"connect to {path!r}: the listener's backlog stayed full")
            await _time.sleep(pause)
            pause = min(pause * 2, 0.05)
    except BaseException:
        sock.close()
        raise


# UDP --------------------------------------------------------------------------

__all__ += ["DatagramSocket", "bind_udp", "connect_udp"]


def _check_size(max_bytes: Any) -> int:
    if not isinstance(max_bytes, int) or isinstance(max_bytes, bool):
        raise TypeError(f"max_bytes must be an int, not {type(max_bytes).__name__}")
    if max_bytes < 0:
        raise ValueError(f"max_bytes must not be negative, not {max_bytes}")
    return max_bytes


class DatagramSocket(_GuardedSocket):
    """A UDP socket. Any number of tasks may send and receive on it at once;
    each datagram goes to exactly one receiver. A datagram longer than
    `max_bytes` is cut to that length (the rest is lost, as with any UDP
    receive)."""

    def __init__(self, sock: socket.socket) -> None:
        super().__init__(sock)
        self._write_gate = _Gate()

    @property
    def socket(self) -> socket.socket:
        return self._sock

    @property
    def address(self) -> tuple[str, int]:
        host, port = self._sock.getsockname()[:2]
        return host, port

    async def recv_from(self, max_bytes: int, *,
                        timeout: float | None = None) -> tuple[bytes, Any]:
        """The next datagram and the address it came from."""
        _check_size(max_bytes)
        got: tuple[bytes, Any] = await self._read_when_ready(timeout, (), self._sock.recvfrom,
                                                             max_bytes)
        return got

    async def recv(self, max_bytes: int, *, timeout: float | None = None) -> bytes:
        """The next datagram; on a connected socket, only its peer's."""
        _check_size(max_bytes)
        data: bytes = await self._read_when_ready(timeout, (), self._sock.recv,
                                                  max_bytes)
        return data

    async def send_to(self, data: Any, address: tuple[Any, ...]) -> None:
        """Sends one datagram to `address`, (host, port) as recv_from gives it."""
        if not isinstance(address, tuple) or len(address) < 2:
            raise TypeError(f"address must be a (host, port) tuple, not {address!r}")
        _check_port(address[1])
        await self._transmit(self._sock.sendto, data, address)

    async def send(self, data: Any) -> None:
        """Sends one datagram to the peer of a connected socket."""
        await self._transmit(self._sock.send, data)

    async def _transmit(self, call: Any, *args: Any) -> None:
        self._check()
        io = self._io
        while True:
            try:
                self._sock_call(call, *args)
                return
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                if self._closed:
                    raise _closed_error(self) from None
                raise
            # The send buffer is full: wait until it has room.
            io.clear_w()
            await self._write_gate.wait(io._arm_w, None)
            if self._closed:
                raise _closed_error(self)


async def _udp_socket(host: str, port: int, connect: bool) -> DatagramSocket:
    _check_port(port)
    flags = 0 if connect else socket.AI_PASSIVE
    infos = await _resolve(host, port, socket.SOCK_DGRAM, flags)
    last: OSError | None = None
    for family, type_, proto, _, addr in infos:
        sock = socket.socket(family, type_, proto)
        try:
            if connect:
                sock.connect(addr)  # no handshake: it only fixes the peer
            else:
                sock.bind(addr)
            return DatagramSocket(sock)
        except OSError as e:
            sock.close()
            last = e
        except BaseException:
            sock.close()
            raise
    raise last if last is not None else OSError(f"cannot resolve {host!r}")


async def bind_udp(host: str, port: int) -> DatagramSocket:
    """A UDP socket bound to (host, port); port 0 picks a free port."""
    return await _udp_socket(host, port, connect=False)


async def connect_udp(host: str, port: int) -> DatagramSocket:
    """A UDP socket connected to (host, port): `send` and `recv` talk to that
    peer only, and an ICMP port unreachable from it raises
    ConnectionRefusedError from the next call."""
    return await _udp_socket(host, port, connect=True)
