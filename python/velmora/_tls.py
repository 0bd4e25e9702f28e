"""TLS for velmora.net streams: the stdlib's ssl.SSLObject over memory BIOs,
fed from and drained into the stream's own non-blocking socket. No thread
ever blocks on a TLS connection: the handshake, reads and writes wait for
readiness like plain streams do.

One SSLObject serves every task using the stream (several receivers, one
sender, a closer), and OpenSSL must not be entered twice at once for one
connection, so each step with it runs under the connection's short lock,
never across an await. Ciphertext leaves in the order OpenSSL produced it:
whatever did not fit into the socket waits in `_unsent`, and every flush
sends from its front under the same lock."""

from __future__ import annotations

import errno
import ssl as _ssl
import threading
import time
from collections import deque
from typing import TYPE_CHECKING, Any

from velmora import _velmora as _m
from velmora._buffers import release_view
from velmora._readiness import _Gate
from velmora._task import CancelledError, spawn
from velmora._time import sleep, timeout

if TYPE_CHECKING:
    from velmora.net import Listener, Stream

# Ciphertext read from the socket at once, and plaintext handed to OpenSSL
# at once by send_all (bounds the ciphertext buffered for a large send).
_RAW_READ = 64 * 1024
_WRITE_CHUNK = 256 * 1024
# How often a sender that OpenSSL asked to read first (a TLS 1.2
# renegotiation) looks again: a receiver may have fed the bytes it needs.
_RENEGOTIATION_POLL = 0.01
# How long `async with` waits for its close_notify to leave when the socket
# is full (close() itself never waits).
_GOODBYE_TIMEOUT = 5.0
# Unread bytes a closing stream reads away at most (in _RAW_READ reads).
_DRAIN_READS = 16


def client_context(ssl: Any, server_hostname: str | None) -> _ssl.SSLContext | None:
    """The client context for connect()'s `ssl` argument, checked before
    anything is opened."""
    if ssl is None or ssl is False:
        if server_hostname is not None:
            raise ValueError("server_hostname is only meaningful with ssl")
        return None
    if ssl is True:
        return _ssl.create_default_context()
    if isinstance(ssl, _ssl.SSLContext):
        return ssl
    raise TypeError(f"ssl must be an ssl.SSLContext, True or None, not {type(ssl).__name__}")


def server_context(ssl: Any) -> _ssl.SSLContext | None:
    """The server context for listen()'s `ssl` argument."""
    if ssl is None:
        return None
    if isinstance(ssl, _ssl.SSLContext):
        return ssl
    raise TypeError("ssl must be an ssl.SSLContext holding the server's certificate "
                    f"(or None), not {type(ssl).__name__}")


def check_context(context: Any) -> _ssl.SSLContext:
    if not isinstance(context, _ssl.SSLContext):
        raise TypeError(f"an ssl.SSLContext is required, not {type(context).__name__}")
    return context


def _truncated() -> _ssl.SSLEOFError:
    return _ssl.SSLEOFError(
        _ssl.SSL_ERROR_EOF, "the peer closed the TCP connection without a TLS close_notify: "
        "the data may have been truncated")


class TLS:
    """The TLS state of one stream (its `_tls`)."""

    __slots__ = ("_stream", "_obj", "_fast", "_in", "_out", "_unsent", "_lock", "_write_gate",
                 "_truncated", "_ended", "_said_goodbye")

    def __init__(self, stream: Stream, context: _ssl.SSLContext, server_side: bool,
                 server_hostname: str | None) -> None:
        self._stream = stream
        self._in = _ssl.MemoryBIO()
        self._out = _ssl.MemoryBIO()
        self._obj = context.wrap_bio(self._in, self._out, server_side=server_side,
                                     server_hostname=server_hostname)
        # The C object under ssl.SSLObject, whose read, write and pending
        # are one-line Python wrappers around it: calling it directly spares
        # a Python frame per call on every receive and send.
        self._fast = getattr(self._obj, "_sslobj", self._obj)
        self._unsent = bytearray()
        self._lock = threading.Lock()
        # Receivers answering the peer (key updates) and the sender may wait
        # for room in the socket at once; the engine keeps one waiter per
        # direction, so they take turns.
        self._write_gate = _Gate()
        self._truncated = False
        self._ended = False  # the peer's close_notify has been read
        self._said_goodbye = False  # ours is in the output

    @property
    def ssl_object(self) -> _ssl.SSLObject:
        return self._obj

    # -- the socket side ------------------------------------------------------

    def _take_output(self) -> bytearray:
        """Under the lock: moves OpenSSL's output behind the unsent bytes."""
        unsent = self._unsent
        if self._out.pending:
            unsent += self._out.read()
        return unsent

    def _send_some(self) -> bool:
        """Under the lock: sends what fits; True once nothing is left."""
        unsent = self._take_output()
        if not unsent:
            return True
        sent = self._stream._send_some(unsent)
        if sent:
            del unsent[:sent]
        return not unsent

    async def _flush(self, deadline: float | None) -> None:
        """Sends every byte of ciphertext produced so far."""
        stream = self._stream
        io = stream._io
        while True:
            if stream._closed:
                raise _closed(stream)
            with self._lock:
                if self._send_some():
                    return
            io.clear_w()
            if not await self._write_gate.wait(io._arm_w, deadline):
                raise TimeoutError()

    def _feed(self) -> bool | None:
        """Under the lock: moves the bytes the socket holds into OpenSSL's
        input. None: nothing there; False: end of stream; True: fed."""
        raw = self._stream._recv_some(_RAW_READ)
        if raw is None:
            return None
        if raw:
            self._in.write(raw)
            return True
        self._in.write_eof()
        return False

    async def _wait_readable(self, deadline: float | None) -> None:
        stream = self._stream
        stream._io.clear_r()
        ready = await stream._read_gate.wait(stream._io._arm_r, deadline)
        if stream._closed:
            raise _closed(stream)
        if not ready:
            raise TimeoutError()

    # -- handshake ------------------------------------------------------------

    async def handshake(self, deadline: float | None) -> None:
        obj = self._obj
        while True:
            with self._lock:
                try:
                    obj.do_handshake()
                    done = True
                except _ssl.SSLWantReadError:
                    done = False
                except _ssl.SSLError:
                    # The alert that tells the peer why, if it fits.
                    self._send_some_quietly()
                    raise
                fed = None if done else self._feed()
            await self._flush(deadline)
            if done:
                return
            if fed is None:
                await self._wait_readable(deadline)

    def _send_some_quietly(self) -> None:
        try:
            self._send_some()
        except OSError:
            pass

    # -- data -----------------------------------------------------------------

    async def recv(self, n: int, timeout: float | None) -> bytes:
        if n <= 0:
            if n < 0:
                raise ValueError("negative buffersize in recv")
            return b""
        stream = self._stream
        io = stream._io
        obj, bio, lock = self._fast, self._in, self._lock
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            with lock:
                if self._ended:
                    return b""
                if self._truncated:
                    raise _truncated()
                # With both empty OpenSSL holds no record back: go to the
                # socket first, rather than through a read that fails. (Even
                # after a short read: the end of the stream may follow.)
                fed = True if bio.pending or obj.pending() else self._feed()
                data = None
                if fed is not None:
                    try:
                        data = obj.read(n)
                    except _ssl.SSLWantReadError:
                        pass
                    except _ssl.SSLZeroReturnError:
                        data = b""
                    except _ssl.SSLEOFError:
                        pass
                    if data == b"":
                        self._ended = True  # close_notify: the end of the stream
                    elif data is None and fed is False:
                        # The socket ended without a close_notify.
                        self._truncated = True
                        raise _truncated()
                # A read may have to answer the peer (a key update request,
                # a renegotiation).
                answer = self._out.pending
            if answer:
                await self._flush(deadline)
            if data is not None:
                return data
            if fed is None:
                # (_wait_readable, inline: one coroutine less per wait)
                io.clear_r()
                ready = await stream._read_gate.wait(io._arm_r, deadline)
                if stream._closed:
                    raise _closed(stream)
                if not ready:
                    raise TimeoutError()

    async def send_all(self, data: Any, timeout: float | None) -> None:
        stream = self._stream
        if not stream._claim_send():
            raise RuntimeError(f"another task is already sending on {stream!r}; "
                               "send from one task at a time")
        view = None
        try:
            if type(data) is not bytes:
                data = view = memoryview(data).cast("B")  # TypeError if not contiguous
            size = len(data)
            deadline = None if timeout is None else time.monotonic() + timeout
            write, out, lock = self._fast.write, self._out, self._lock
            offset = 0
            while offset < size:
                chunk = data if size <= _WRITE_CHUNK else data[offset:offset + _WRITE_CHUNK]
                with lock:
                    try:
                        offset += write(chunk)
                        blocked = False
                    except _ssl.SSLWantReadError:
                        blocked = True
                    if self._unsent:
                        flushed = self._send_some()
                    else:
                        # The common case: all of it fits into the socket.
                        cipher = out.read()
                        sent = stream._send_some(cipher) if cipher else 0
                        flushed = sent == len(cipher)
                        if not flushed:
                            self._unsent += cipher[sent or 0:]
                chunk = None  # dropped before any wait (see velmora._buffers)
                if not flushed:
                    await self._flush(deadline)
                if blocked:
                    await self._read_for_writer(deadline)
        finally:
            if view is not None:
                release_view(view)
            stream._release_send()

    async def _read_for_writer(self, deadline: float | None) -> None:
        """OpenSSL wants the peer's handshake bytes before it writes more (a
        TLS 1.2 renegotiation). Receivers may be feeding them too, so wait
        briefly in turn with them and look again."""
        stream = self._stream
        step = time.monotonic() + _RENEGOTIATION_POLL
        ready = await stream._read_gate.wait(
            stream._io._arm_r, step if deadline is None else min(step, deadline))
        if stream._closed:
            raise _closed(stream)
        if ready:
            with self._lock:
                if self._feed() is None:
                    stream._io.clear_r()
        elif deadline is not None and time.monotonic() >= deadline:
            raise TimeoutError()

    def _say_goodbye(self) -> None:
        """Under the lock: puts our close_notify into the output, once."""
        if not self._said_goodbye:
            self._said_goodbye = True
            try:
                self._obj.unwrap()
            except (_ssl.SSLError, ValueError):
                pass  # it wants the peer's close_notify too: not waited for

    def close_notify(self) -> None:
        """Tells the peer the stream ends here, with what fits into the
        socket now: closing does not wait.

        Then reads away what the peer sent and nobody read (TLS 1.3 session
        tickets, above all): closing a socket with unread bytes resets the
        connection, and a reset makes the peer's kernel drop what it had
        not yet read of ours, our close_notify included."""
        stream = self._stream
        try:
            with self._lock:
                self._say_goodbye()
                self._send_some()
                for _ in range(_DRAIN_READS):
                    if not stream._recv_some(_RAW_READ):
                        break
        except OSError:
            pass

    async def goodbye(self) -> None:
        """Sends our close_notify and waits (a little) until it has left."""
        with self._lock:
            self._say_goodbye()
        try:
            await self._flush(time.monotonic() + _GOODBYE_TIMEOUT)
        except OSError:
            pass  # the peer is gone or does not read: closing anyway


def _closed(stream: Any) -> OSError:
    return OSError(errno.EBADF, f"{type(stream).__name__} is closed")


async def start(stream: Stream, context: _ssl.SSLContext, *, server_side: bool,
                server_hostname: str | None, deadline: float | None) -> None:
    """Runs the handshake on a plain stream and turns it into a TLS stream;
    closes the stream if the handshake fails or is cancelled."""
    try:
        tls = TLS(stream, context, server_side, server_hostname)
        await tls.handshake(deadline)
    except BaseException:
        stream.close()
        raise
    stream._tls = tls


class Acceptor:
    """Runs the server handshakes of a TLS listener, each in a task of its
    own, and queues the streams whose handshake succeeded for accept(). A
    client that fails or stalls its handshake only costs its own task."""

    def __init__(self, listener: Listener, context: _ssl.SSLContext,
                 handshake_timeout: float, backlog: int) -> None:
        self._listener = listener
        self._context = context
        self._handshake_timeout = handshake_timeout
        self._limit = max(1, backlog)
        self._lock = threading.Lock()
        # Ready streams (or an accept error to pass on), for accept().
        self._ready: deque[Any] = deque()
        # Set, and replaced by a fresh one, when _ready gains an item or the
        # listener closes: every waiting accept() looks again.
        self._arrived = _m.Event()
        # Set when _ready has room again; the accept loop waits on it.
        self._room: _m.Event | None = None
        # Handshakes in progress: stream -> its task (None until spawned).
        self._pending: dict[Any, Any] = {}
        self._failed = 0
        self._closed = False
        self._loop = spawn(self._accept_loop())

    @property
    def failed_handshakes(self) -> int:
        return self._failed

    async def _accept_loop(self) -> None:
        listener = self._listener
        while True:
            with self._lock:
                if self._closed:
                    return
                room = None
                if len(self._ready) >= self._limit:
                    room = self._room = _m.Event()
            if room is not None:
                await room.waiter(None)
                continue
            try:
                stream = await listener._accept_tcp()
            except OSError as e:
                if self._closed:
                    return
                # Out of descriptors and the like: the caller of accept()
                # hears of it; accepting goes on after a pause.
                self._deliver(e)
                await sleep(0.05)
                continue
            with self._lock:
                if self._closed:
                    stream.close()
                    return
                self._pending[stream] = None
            task = spawn(self._handshake(stream))
            with self._lock:
                if stream in self._pending:
                    self._pending[stream] = task

    async def _handshake(self, stream: Stream) -> None:
        try:
            # The package's timeout rather than a deadline on each wait: an
            # engine wait with a timeout keeps its task until the timeout
            # passes, even when the wait ended long before; this one lets go
            # of the finished task at once.
            async with timeout(self._handshake_timeout):
                await start(stream, self._context, server_side=True, server_hostname=None,
                            deadline=None)
        except CancelledError:
            self._forget(stream, failed=False)
            raise
        except Exception:
            # A bad client (garbage, a failed verification, a stall, a reset):
            # its connection is closed (by start) and counted.
            self._forget(stream, failed=True)
            return
        with self._lock:
            self._pending.pop(stream, None)
            closed = self._closed
        if closed:
            stream.close()
        else:
            self._deliver(stream)

    def _forget(self, stream: Stream, failed: bool) -> None:
        with self._lock:
            self._pending.pop(stream, None)
            if failed and not self._closed:
                self._failed += 1

    def _deliver(self, item: Any) -> None:
        with self._lock:
            if self._closed:
                arrived = None
            else:
                self._ready.append(item)
                arrived = self._arrived
                self._arrived = _m.Event()
        if arrived is None:
            if not isinstance(item, BaseException):
                item.close()
        else:
            arrived.set()

    async def accept(self, timeout: float | None) -> Stream:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            room = None
            with self._lock:
                if self._ready:
                    item = self._ready.popleft()
                    room, self._room = self._room, None
                elif self._closed:
                    raise _closed(self._listener)
                else:
                    item = None
                    arrived = self._arrived
            if item is not None:
                if room is not None:
                    room.set()
                if isinstance(item, BaseException):
                    raise item
                return item
            if deadline is None:
                micros = None
            else:
                micros = int((deadline - time.monotonic()) * 1_000_000)
                if micros <= 0:
                    raise TimeoutError()
            woken = False
            try:
                await arrived.waiter(micros)
                woken = arrived.is_set()
            finally:
                if not woken:
                    # Timed out or cancelled: drop this wait's registration
                    # (it holds the coroutine) by retiring the Event; the
                    # other waiters look again and wait on its successor.
                    with self._lock:
                        if self._arrived is arrived:
                            self._arrived = _m.Event()
                    arrived.set()

    def close(self) -> None:
        """Stops accepting; closes every connection still in a handshake or
        not yet accepted, and wakes the tasks waiting in accept()."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            pending = list(self._pending.items())
            self._pending.clear()
            ready = list(self._ready)
            self._ready.clear()
            arrived, room = self._arrived, self._room
            self._room = None
        for stream, task in pending:
            stream.close()
            if task is not None:
                task.cancel()
        for item in ready:
            if not isinstance(item, BaseException):
                item.close()
        self._loop.cancel()
        arrived.set()
        if room is not None:
            room.set()

