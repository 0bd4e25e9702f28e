"""Non-blocking socket I/O for coroutines on ScheduledIO, the way the Python
layer drives it: try the call; on EAGAIN clear the direction's readiness
(which keeps an edge that arrived since it was last reported), arm, and await
the Waiter unless the arm says the descriptor is ready already."""

import socket
import threading

import velmora._velmora as m


class Timeout(Exception):
    """The armed Waiter resumed without the descriptor becoming ready."""


async def _wait(sio, direction, timeout):
    if direction == "r":
        sio.clear_r()
        waiter = sio._arm_r(timeout)
    else:
        sio.clear_w()
        waiter = sio._arm_w(timeout)
    if waiter is None:
        return True
    await waiter
    return False


async def recv(sock, sio, size, timeout=None):
    """Up to `size` bytes; b"" at end of stream. Raises Timeout when a timed
    wait ends without data."""
    while True:
        try:
            return sock.recv(size)
        except BlockingIOError:
            pass
        if not await _wait(sio, "r", timeout) and timeout is not None:
            try:
                return sock.recv(size)
            except BlockingIOError:
                raise Timeout() from None


async def recv_exactly(sock, sio, size):
    parts = []
    while size:
        data = await recv(sock, sio, size)
        if not data:
            raise EOFError("peer closed")
        parts.append(data)
        size -= len(data)
    return b"".join(parts)


async def send_all(sock, sio, data):
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
            continue
        except BlockingIOError:
            pass
        await _wait(sio, "w", None)


async def accept(listener, sio):
    while True:
        try:
            conn, _ = listener.accept()
            conn.setblocking(False)
            return conn
        except BlockingIOError:
            pass
        await _wait(sio, "r", None)


def socketpair():
    a, b = socket.socketpair()
    a.setblocking(False)
    b.setblocking(False)
    return a, b


class Calls:
    """A readiness callback that records the threads it ran on."""

    def __init__(self):
        self.threads = []
        self._fired = threading.Event()

    def __call__(self):
        self.threads.append(threading.get_ident())
        self._fired.set()

    @property
    def count(self):
        return len(self.threads)

    def called(self, timeout=10):
        return self._fired.wait(timeout)

    def wait(self, timeout=10):
        assert self._fired.wait(timeout), "callback not called"


def settle(sio):
    """Waits until the event of the registration itself (the descriptor is
    writable) has been delivered, so later events are the test's own."""
    calls = Calls()
    if not sio._arm_w_cb(calls):
        calls.wait()


def one_event(sio, trigger):
    """Runs `trigger` and waits until the run loop has delivered the one
    event it causes, counting on that event reporting writability."""
    sio.consume_w()
    calls = Calls()
    assert sio._arm_w_cb(calls) is False
    trigger()
    calls.wait()


class Gather:
    """Spawns coroutines and waits for all of them; re-raises the first
    failure."""

    def __init__(self, rt):
        self.rt = rt
        self.results = {}
        self.errors = []
        self._lock = threading.Lock()
        self._pending = 0
        self._done = threading.Event()

    def spawn(self, key, coro):
        with self._lock:
            self._pending += 1
            self._done.clear()

        async def wrapper():
            try:
                self.results[key] = await coro
            except BaseException as e:
                self.errors.append((key, e))
            finally:
                with self._lock:
                    self._pending -= 1
                    if self._pending == 0:
                        self._done.set()

        self.rt._spawn_coro(wrapper())

    def wait(self, timeout=30):
        assert self._done.wait(timeout), f"{self._pending} coroutines did not finish"
        if self.errors:
            raise self.errors[0][1]
        return self.results


__all__ = ["Timeout", "recv", "recv_exactly", "send_all", "accept", "socketpair", "Calls",
           "settle", "one_event", "Gather", "m"]
