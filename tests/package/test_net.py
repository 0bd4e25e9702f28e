"""velmora.net streams over velmora._sockio: the socket calls themselves,
and whole streams under load."""

import errno
import hashlib
import random
import socket

import pytest

import velmora
from velmora import _sockio, net


@pytest.fixture(autouse=True)
def _runtime(rt):
    """Registers the shared runtime before velmora.run() is used."""
    return rt


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    a.setblocking(False)
    b.setblocking(False)
    yield a, b
    a.close()
    b.close()


# The socket calls


def test_recv_reports_nothing_data_and_end_of_stream(pair):
    a, b = pair
    assert _sockio.recv(a.fileno(), 10) is None
    b.send(b"hello")
    assert _sockio.recv(a.fileno(), 3) == b"hel"
    assert _sockio.recv(a.fileno(), 100) == b"lo"
    assert _sockio.recv(a.fileno(), 100) is None
    b.shutdown(socket.SHUT_WR)
    assert _sockio.recv(a.fileno(), 100) == b""
    assert _sockio.recv(a.fileno(), 0) == b""


@pytest.mark.parametrize("data", [b"bytes", bytearray(b"bytearray"), memoryview(b"xxview")[2:]])
def test_send_takes_any_buffer_and_reports_what_fitted(pair, data):
    a, b = pair
    assert _sockio.send(a.fileno(), data) == len(data)
    assert b.recv(100) == bytes(data)


def test_send_returns_none_when_nothing_fits(pair):
    a, b = pair
    chunk = b"x" * 65536
    while _sockio.send(a.fileno(), chunk) is not None:
        pass
    assert _sockio.send(a.fileno(), b"y") is None


@pytest.mark.parametrize("call, exc", [
    (lambda: _sockio.recv(-1, 10), OSError),
    (lambda: _sockio.send(-1, b"x"), OSError),
    (lambda: _sockio.recv(0, -1), ValueError),
    (lambda: _sockio.recv("3", 10), TypeError),
    (lambda: _sockio.send(0, "text"), TypeError),
    (lambda: _sockio.recv(0), TypeError),
    (lambda: _sockio.send(0, b"x", 1), TypeError),
    (lambda: _sockio.recv(2**40, 1), OverflowError),
])
def test_bad_arguments(call, exc):
    with pytest.raises(exc):
        call()


def test_errors_are_the_usual_oserror_subclasses(pair):
    a, b = pair
    b.close()
    with pytest.raises((BrokenPipeError, ConnectionResetError)):
        _sockio.send(a.fileno(), b"x")
    closed = socket.socket()
    fd = closed.fileno()
    closed.close()
    with pytest.raises(OSError) as info:
        _sockio.recv(fd, 1)
    assert info.value.errno == errno.EBADF


def test_text_signatures():
    assert _sockio.recv.__text_signature__ == "($module, fd, n, /)"
    assert _sockio.send.__text_signature__ == "($module, fd, data, /)"


# Streams


def test_a_closed_stream_raises_instead_of_reading_another_descriptor():
    async def main():
        a, b = socket.socketpair()
        stream = net.Stream(a)
        stream.close()
        # The number is free again and may be reused at once.
        c, d = socket.socketpair()
        d.send(b"not yours")
        try:
            with pytest.raises(OSError):
                await stream.recv(100)
            with pytest.raises(OSError):
                await stream.send_all(b"x")
        finally:
            for s in (b, c, d):
                s.close()

    velmora.run(main())


def test_full_duplex_transfers_with_partial_sends_keep_every_byte():
    """Both sides of many connections write megabytes at once, so socket
    buffers fill up, sends go through partially and writers wait for room;
    every byte arrives once and in order (checked by digest)."""
    conns, size = 12, 2 * 1024 * 1024

    async def pump(stream, seed):
        rng = random.Random(seed)
        payload = rng.randbytes(size)
        sent = 0
        while sent < size:
            step = rng.choice((1, 100, 4096, 65536, 300_000))
            await stream.send_all(payload[sent:sent + step])
            sent += step
        return hashlib.sha256(payload).hexdigest()

    async def drain(stream):
        digest, got = hashlib.sha256(), 0
        while got < size:
            data = await stream.recv(65536)
            assert data, "end of stream before every byte arrived"
            digest.update(data)
            got += len(data)
        return digest.hexdigest()

    async def connection(i):
        a, b = socket.socketpair()
        left, right = net.Stream(a), net.Stream(b)
        async with left, right:
            results = await velmora.gather(pump(left, 2 * i), drain(right),
                                           pump(right, 2 * i + 1), drain(left))
        sent_lr, got_lr, sent_rl, got_rl = results
        return sent_lr == got_lr and sent_rl == got_rl

    async def main():
        async with velmora.timeout(90):
            return await velmora.gather(*(connection(i) for i in range(conns)))

    assert velmora.run(main()) == [True] * conns


@pytest.mark.parametrize("host, looked_up", [
    ("127.0.0.1", False),
    ("::1", False),
    ("localhost", True),
])
def test_connect_looks_up_names_on_the_blocking_pool_only(monkeypatch, host, looked_up):
    lookups = []
    real_to_thread = net.to_thread

    async def counting_to_thread(fn, *args, **kwargs):
        lookups.append(args[0])
        return await real_to_thread(fn, *args, **kwargs)

    monkeypatch.setattr(net, "to_thread", counting_to_thread)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    async def main():
        try:
            listener = await net.listen("::1" if family == socket.AF_INET6 else "127.0.0.1", 0)
        except OSError:
            pytest.skip("no IPv6 loopback here")
        port = listener.address[1]
        async with listener:
            stream = await net.connect(host, port, timeout=10)
            async with stream, await listener.accept(timeout=10) as peer:
                await stream.send_all(b"ok")
                return await peer.recv(10, timeout=10)

    assert velmora.run(main()) == b"ok"
    assert lookups == ([host] if looked_up else [])


def test_connect_timeout_covers_a_slow_name_lookup(monkeypatch):
    import threading
    import time

    real = socket.getaddrinfo
    release = threading.Event()

    def slow_getaddrinfo(host, port, *args, flags=0, **kwargs):
        if flags & socket.AI_NUMERICHOST or host != "slow.invalid":
            return real(host, port, *args, flags=flags, **kwargs)
        release.wait(10)  # a resolver that does not answer in time
        raise socket.gaierror(socket.EAI_AGAIN, "gave up")

    monkeypatch.setattr(socket, "getaddrinfo", slow_getaddrinfo)

    async def main():
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            await net.connect("slow.invalid", 80, timeout=0.2)
        return time.monotonic() - start

    try:
        assert velmora.run(main()) < 5
    finally:
        release.set()
