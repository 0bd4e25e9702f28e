"""TLS on velmora.net streams, against peers we did not write: Python's
blocking ssl client and server in threads, `openssl s_client` and `curl`.
Certificates are made per session with `openssl req`."""

import errno
import gc
import hashlib
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import velmora
from velmora import net
from velmora_testsupport import http_hello, sends_that_left_their_buffer_held, serve, stop

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
ENV = {**os.environ, "VELMORA_ALLOW_GIL": "1"}
# External clients run without the sanitizer runtimes a checked build preloads.
CLIENT_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
OPENSSL = shutil.which("openssl")

pytestmark = pytest.mark.skipif(OPENSSL is None, reason="needs the openssl command")


def run(coro):
    return velmora.run(coro, allow_gil=True)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def run_leaving_no_fds(coro):
    """Runs `coro`; afterwards as many descriptors are open as before. The
    run's own (the readiness set's eventfd and timer) may close a moment
    after run() returns: wait for them, briefly."""
    before = open_fds()
    run(coro)
    deadline = time.monotonic() + 10
    while open_fds() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert open_fds() == before


def make_cert(directory, name):
    """A self-signed certificate for localhost and 127.0.0.1 (its own CA)."""
    cert, key = directory / f"{name}.pem", directory / f"{name}.key"
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-keyout", key, "-out", cert, "-subj", f"/CN={name}",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    return {"server": make_cert(directory, "server"), "other": make_cert(directory, "other")}


@pytest.fixture(scope="module")
def server_ctx(certs):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(*certs["server"])
    return ctx


@pytest.fixture(scope="module")
def client_ctx(certs):
    return ssl.create_default_context(cafile=certs["server"][0])


async def recv_exactly(stream, n):
    got = bytearray()
    while len(got) < n:
        data = await stream.recv(n - len(got))
        assert data, f"end of stream after {len(got)} of {n} bytes"
        got += data
    return bytes(got)


def blocking_recv_exactly(sock, n):
    got = bytearray()
    while len(got) < n:
        data = sock.recv(n - len(got))
        assert data, f"end of stream after {len(got)} of {n} bytes"
        got += data
    return bytes(got)


# Real peers: Python's blocking ssl module in threads


def test_blocking_python_clients_get_their_exact_echo(server_ctx, client_ctx):
    """Clients in threads, each sending messages of random sizes and ending
    with close_notify (unwrap): every echo is exact and every end is clean."""
    clean_ends = []

    def client(port, seed):
        rnd = random.Random(seed)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            tls = client_ctx.wrap_socket(raw, server_hostname="localhost")
            for _ in range(20):
                msg = rnd.randbytes(rnd.choice([1, 100, 5000, 70000]))
                tls.sendall(msg)
                assert blocking_recv_exactly(tls, len(msg)) == msg
            tls.unwrap()
        return seed

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        port = listener.address[1]
        server = velmora.spawn(serve(listener, clean_ends=clean_ends))
        threads = 8

        def all_clients():
            out = []
            ts = [threading.Thread(target=lambda i=i: out.append(client(port, i)))
                  for i in range(threads)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(60)
            return sorted(out)

        assert await velmora.to_thread(all_clients) == list(range(threads))
        while len(clean_ends) < threads:
            await velmora.sleep(0.01)
        await stop(server, listener)
        assert listener.failed_handshakes == 0

    run(main())


def blocking_server(server_ctx, ending, ready):
    """A blocking TLS server in a thread: echoes one message, then ends the
    way `ending` says. Puts its port into `ready`."""
    lsock = socket.create_server(("127.0.0.1", 0))
    ready.append(lsock.getsockname()[1])

    def run_server():
        with lsock:
            raw, _ = lsock.accept()
            tls = server_ctx.wrap_socket(raw, server_side=True)
            tls.sendall(tls.recv(1000))
            if ending == "close_notify":
                tls.unwrap().close()
            else:
                tls.close()  # the TCP connection ends without a close_notify

    t = threading.Thread(target=run_server, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("ending, outcome", [("close_notify", b""),
                                             ("tcp close", ssl.SSLEOFError)])
def test_connect_to_a_blocking_python_server_and_see_how_it_ends(server_ctx, client_ctx,
                                                                   ending, outcome):
    """close_notify reads as the end of the stream; a TCP close without it
    raises SSLEOFError (every time it is read again), never b""."""
    ready = []
    thread = blocking_server(server_ctx, ending, ready)

    async def main():
        async with await net.connect("127.0.0.1", ready[0], ssl=client_ctx,
                                     server_hostname="localhost", timeout=30) as s:
            assert s.ssl_object.version() in ("TLSv1.2", "TLSv1.3")
            assert s.ssl_object.getpeercert()["subject"] == ((("commonName", "server"),),)
            await s.send_all(b"ping")
            assert await recv_exactly(s, 4) == b"ping"
            for _ in range(2):
                if outcome == b"":
                    assert await s.recv(100, timeout=30) == b""
                else:
                    with pytest.raises(outcome, match="close_notify"):
                        await s.recv(100, timeout=30)

    run(main())
    thread.join(30)


def test_ssl_true_verifies_the_server_certificate(server_ctx):
    """ssl=True uses the system's trust store: our self-signed server fails
    verification, the client gets the error, the server counts the client."""

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        server = velmora.spawn(serve(listener))
        with pytest.raises(ssl.SSLCertVerificationError):
            await net.connect("127.0.0.1", listener.address[1], ssl=True, timeout=30)
        while listener.failed_handshakes < 1:
            await velmora.sleep(0.01)
        await stop(server, listener)
        assert listener.failed_handshakes == 1

    run_leaving_no_fds(main())


def test_server_hostname_must_match_the_certificate(server_ctx, client_ctx):
    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        server = velmora.spawn(serve(listener))
        port = listener.address[1]
        with pytest.raises(ssl.SSLCertVerificationError, match="mismatch|match"):
            await net.connect("127.0.0.1", port, ssl=client_ctx,
                              server_hostname="not-localhost", timeout=30)
        # server_hostname defaults to the host: 127.0.0.1 is in the certificate.
        async with await net.connect("127.0.0.1", port, ssl=client_ctx, timeout=30) as s:
            await s.send_all(b"ok")
            assert await recv_exactly(s, 2) == b"ok"
        await stop(server, listener)

    run(main())


def test_a_buffer_is_free_again_when_a_tls_send_all_returns(server_ctx, client_ctx):
    """As for plain streams (test_net): once a TLS send_all of a bytearray
    that waited for room returns, no view of ours holds the array."""
    size = 1 << 18

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        port = listener.address[1]
        accepted = velmora.spawn(listener.accept())
        async with await net.connect("127.0.0.1", port, ssl=client_ctx, timeout=30) as s:
            s.socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            async with await accepted as peer:
                held = await sends_that_left_their_buffer_held(
                    s.send_all, lambda: recv_exactly(peer, size), size, 20)
        listener.close()
        return held

    assert run(main()) == 0


# The listener's handshakes


def test_bad_clients_are_closed_and_counted_and_never_block_accept(server_ctx, client_ctx,
                                                                  certs):
    """Garbage, a client that does not trust us, one that leaves at once
    and one that stalls: each is closed and counted; a good client that
    comes after them is accepted while the staller still hangs."""
    other_ctx = ssl.create_default_context(cafile=certs["other"][0])

    def bad_clients(port):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 20)
            s.settimeout(30)
            try:
                while s.recv(4096):  # the server closes it
                    pass
            except ConnectionResetError:
                pass
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with pytest.raises(ssl.SSLCertVerificationError):
                other_ctx.wrap_socket(raw, server_hostname="localhost")
        socket.create_connection(("127.0.0.1", port)).close()

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx, handshake_timeout=30)
        port = listener.address[1]
        staller = socket.create_connection(("127.0.0.1", port))
        staller.sendall(b"\x16\x03\x01")  # the start of a record, never finished
        await velmora.to_thread(bad_clients, port)
        while listener.failed_handshakes < 3:
            await velmora.sleep(0.01)
        good = await net.connect("127.0.0.1", port, ssl=client_ctx, timeout=30)
        conn = await listener.accept(timeout=30)
        await good.send_all(b"hi")
        assert await recv_exactly(conn, 2) == b"hi"
        # The staller is still connected, its handshake still running.
        staller.setblocking(False)
        with pytest.raises(BlockingIOError):
            staller.recv(1)
        assert listener.failed_handshakes == 3
        for c in (good, conn):
            c.close()
        # Closing the listener ends the handshake in progress.
        listener.close()
        staller.settimeout(30)
        assert staller.recv(1) == b""
        staller.close()
        with pytest.raises(OSError, match="closed"):
            await listener.accept()

    run_leaving_no_fds(main())


def test_a_stalled_handshake_ends_at_handshake_timeout(server_ctx, client_ctx):
    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx, handshake_timeout=0.2)
        staller = socket.create_connection(listener.address)
        staller.settimeout(30)
        assert staller.recv(1) == b""  # closed by the server
        while listener.failed_handshakes < 1:
            await velmora.sleep(0.01)
        async with await net.connect("127.0.0.1", listener.address[1], ssl=client_ctx,
                                     timeout=30) as good:
            async with await listener.accept(timeout=30) as conn:
                await conn.send_all(b"after")
                assert await recv_exactly(good, 5) == b"after"
        staller.close()
        listener.close()
        assert listener.failed_handshakes == 1

    run(main())


def test_closing_a_listener_closes_unaccepted_streams_and_wakes_accept(server_ctx, client_ctx):
    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        port = listener.address[1]
        clients = [await net.connect("127.0.0.1", port, ssl=client_ctx, timeout=30)
                   for _ in range(3)]
        listener.close()
        # Accepted by nobody, they were closed: after the handshake with a
        # close_notify, during it without one (or with a reset, when the
        # client's last handshake bytes were still unread).
        for c in clients:
            try:
                assert await c.recv(10, timeout=30) == b""
            except (ssl.SSLEOFError, ConnectionResetError):
                pass
            c.close()
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        waiter = velmora.spawn(listener.accept())
        await velmora.sleep(0.05)
        listener.close()
        with pytest.raises(OSError, match="closed"):
            await waiter

    run_leaving_no_fds(main())


def test_closing_a_listener_while_handshakes_finish_leaves_nothing_open(server_ctx, client_ctx):
    """Clients connect while the listener closes: every handshake that
    finishes races the close. Whatever the interleaving, each stream ends up
    accepted or closed, and no descriptor stays open."""

    async def client(port):
        try:
            async with await net.connect("127.0.0.1", port, ssl=client_ctx, timeout=30) as s:
                await s.recv(1, timeout=30)
        except (OSError, TimeoutError):
            pass

    async def main():
        rnd = random.Random(4)
        for _ in range(15):
            listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
            port = listener.address[1]
            clients = [velmora.spawn(client(port)) for _ in range(20)]
            accepted = []

            async def acceptor():
                while True:
                    accepted.append(await listener.accept())

            task = velmora.spawn(acceptor())
            await velmora.sleep(rnd.uniform(0, 0.02))
            listener.close()
            with pytest.raises(OSError, match="closed"):
                await task
            for conn in accepted:
                conn.close()
            await velmora.gather(*clients)

    run_leaving_no_fds(main())


def test_an_accept_error_reaches_accept_and_the_listener_goes_on(server_ctx, client_ctx):
    """Running out of descriptors while accepting: the caller of accept()
    hears of it, and accepting goes on."""

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        real = listener._accept_tcp
        failures = [OSError(errno.EMFILE, "Too many open files")]

        async def flaky(timeout=None):
            if failures:
                raise failures.pop()
            return await real(timeout)

        listener._accept_tcp = flaky
        client = velmora.spawn(net.connect("127.0.0.1", listener.address[1], ssl=client_ctx,
                                           timeout=30))
        # The accept loop may have been waiting already: the error comes
        # before or after the client's stream.
        outcomes = []
        for _ in range(2):
            try:
                outcomes.append(await listener.accept(timeout=30))
            except OSError as e:
                outcomes.append(e)
        assert sorted(type(o).__name__ for o in outcomes) == ["OSError", "Stream"]
        assert [o.errno for o in outcomes if type(o) is OSError] == [errno.EMFILE]
        for o in outcomes:
            if type(o) is net.Stream:
                o.close()
        (await client).close()
        listener.close()

    run(main())


def test_accept_timeout_on_a_tls_listener(server_ctx):
    async def main():
        async with await net.listen("127.0.0.1", 0, ssl=server_ctx) as listener:
            with pytest.raises(TimeoutError):
                await listener.accept(timeout=0.05)

    run(main())


# Many clients at once (free-threaded: handshakes and streams on every worker)


def test_many_concurrent_clients_each_get_their_exact_echo(server_ctx, client_ctx):
    clients, rounds = 120, 10

    async def client(port, i):
        rnd = random.Random(i)
        async with await net.connect("127.0.0.1", port, ssl=client_ctx, timeout=60) as s:
            for _ in range(rounds):
                msg = f"client {i}:".encode() + rnd.randbytes(rnd.randint(1, 3000))
                await s.send_all(msg)
                assert await recv_exactly(s, len(msg)) == msg
        return i

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx, backlog=16)
        server = velmora.spawn(serve(listener))
        done = await velmora.gather(*(client(listener.address[1], i) for i in range(clients)))
        assert sorted(done) == list(range(clients))
        await stop(server, listener)
        assert listener.failed_handshakes == 0

    run_leaving_no_fds(main())


def test_several_receivers_on_one_tls_stream_share_its_bytes(server_ctx, client_ctx):
    """Four tasks receive from one stream at once: together they get every
    byte exactly once."""
    payload = random.Random(1).randbytes(2_000_000)

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        s = await net.connect("127.0.0.1", listener.address[1], ssl=client_ctx, timeout=30)
        conn = await listener.accept(timeout=30)

        async def receiver():
            got = []
            while data := await conn.recv(7000):
                got.append(data)
            return got

        tasks = [velmora.spawn(receiver()) for _ in range(4)]
        async with s:  # leaves with a close_notify: every receiver ends cleanly
            await s.send_all(payload)
        chunks = [c for t in tasks for c in await t]
        assert sum(map(len, chunks)) == len(payload)
        assert sorted(b"".join(chunks)) == sorted(payload)
        conn.close()
        listener.close()

    run(main())


def test_connections_leave_no_objects_or_descriptors_behind(server_ctx, client_ctx):
    """Batches of TLS connections (handshake, echo, close on both sides):
    after the first batch, the number of live objects and open descriptors
    stays put. A reference kept per connection (a handshake task, a stream
    in the listener, a cycle through the TLS state) shows as growth."""
    batch = 60

    async def one(port):
        async with await net.connect("127.0.0.1", port, ssl=client_ctx, timeout=30) as s:
            await s.send_all(b"ping")
            assert await recv_exactly(s, 4) == b"ping"

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        server = velmora.spawn(serve(listener))
        port = listener.address[1]
        counts = []
        for _ in range(4):
            for _ in range(batch):
                await one(port)
            await velmora.sleep(0.05)  # the server's handlers finish
            gc.collect()
            counts.append((len(gc.get_objects()), open_fds()))
        await stop(server, listener)
        return counts

    counts = run(main())
    objects = [c[0] for c in counts[1:]]
    assert max(objects) - min(objects) < batch, counts
    assert len({c[1] for c in counts[1:]}) == 1, counts


# Large transfers


def test_large_send_all_to_a_slow_blocking_reader(server_ctx, client_ctx):
    """32 MiB in one send_all to a reader that takes its time: the socket
    fills, writes go through partially, every byte arrives in order."""
    payload = random.Random(2).randbytes(32 << 20)
    digest = hashlib.sha256(payload).hexdigest()

    def reader(lsock, out):
        with lsock:
            raw, _ = lsock.accept()
            with server_ctx.wrap_socket(raw, server_side=True) as tls:
                h, n = hashlib.sha256(), 0
                while n < len(payload):
                    data = tls.recv(65536)
                    assert data
                    h.update(data)
                    n += len(data)
                    if n < 1 << 20:
                        time.sleep(0.001)
                out.append(h.hexdigest())
                tls.sendall(b"done")

    async def main():
        lsock = socket.create_server(("127.0.0.1", 0))
        out = []
        t = threading.Thread(target=reader, args=(lsock, out), daemon=True)
        t.start()
        async with await net.connect("127.0.0.1", lsock.getsockname()[1], ssl=client_ctx,
                                     server_hostname="localhost", timeout=30) as s:
            await s.send_all(memoryview(payload), timeout=120)
            assert await recv_exactly(s, 4) == b"done"
        await velmora.to_thread(t.join, 60)
        assert out == [digest]

    run(main())


def test_full_duplex_large_transfer_between_velmora_peers(server_ctx, client_ctx):
    """The client sends 8 MiB while it receives the echo: both directions
    of both streams fill up at once."""
    payload = random.Random(3).randbytes(8 << 20)

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        server = velmora.spawn(serve(listener))
        async with await net.connect("127.0.0.1", listener.address[1], ssl=client_ctx,
                                     timeout=30) as s:
            reader = velmora.spawn(recv_exactly(s, len(payload)))
            await s.send_all(payload)
            assert hashlib.sha256(await reader).digest() == hashlib.sha256(payload).digest()
        await stop(server, listener)

    run(main())


# STARTTLS


def test_start_tls_with_a_blocking_python_client(server_ctx, client_ctx):
    """A plain protocol that upgrades: the server answers STARTTLS, both
    sides switch, and the talk goes on encrypted."""

    def client(port):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            raw.sendall(b"STARTTLS\r\n")
            assert blocking_recv_exactly(raw, 4) == b"OK\r\n"
            tls = client_ctx.wrap_socket(raw, server_hostname="localhost")
            tls.sendall(b"secret")
            reply, version = blocking_recv_exactly(tls, 6), tls.version()
            tls.unwrap()
            return reply, version

    async def main():
        async with await net.listen("127.0.0.1", 0) as listener:
            task = velmora.spawn(velmora.to_thread(client, listener.address[1]))
            async with await listener.accept(timeout=30) as conn:
                assert conn.ssl_object is None
                assert await recv_exactly(conn, 10) == b"STARTTLS\r\n"
                await conn.send_all(b"OK\r\n")
                assert await conn.start_tls(server_ctx, server_side=True, timeout=30) is conn
                assert conn.ssl_object is not None
                await conn.send_all((await recv_exactly(conn, 6)).upper())
                assert await conn.recv(10) == b""
                with pytest.raises(ValueError, match="already"):
                    await conn.start_tls(server_ctx, server_side=True)
            reply, version = await task
            assert reply == b"SECRET" and version in ("TLSv1.2", "TLSv1.3")

    run(main())


def test_start_tls_between_velmora_peers_and_its_failures(server_ctx, client_ctx, certs):
    other_ctx = ssl.create_default_context(cafile=certs["other"][0])

    async def main():
        async with await net.listen("127.0.0.1", 0) as listener:
            port = listener.address[1]
            # Both sides upgrade.
            client = await net.connect("127.0.0.1", port)
            conn = await listener.accept(timeout=30)
            upgrade = velmora.spawn(conn.start_tls(server_ctx, server_side=True, timeout=30))
            await client.start_tls(client_ctx, server_hostname="localhost", timeout=30)
            await upgrade
            await client.send_all(b"x" * 100_000)
            assert await recv_exactly(conn, 100_000) == b"x" * 100_000
            client.close()
            conn.close()
            # A failed verification closes the stream.
            client = await net.connect("127.0.0.1", port)
            conn = await listener.accept(timeout=30)
            upgrade = velmora.spawn(conn.start_tls(server_ctx, server_side=True, timeout=30))
            with pytest.raises(ssl.SSLCertVerificationError):
                await client.start_tls(other_ctx, server_hostname="localhost")
            with pytest.raises(OSError):
                await upgrade
            with pytest.raises(OSError, match="closed"):
                await client.recv(1)
            conn.close()
            # A peer that never answers: the timeout closes the stream.
            client = await net.connect("127.0.0.1", port)
            conn = await listener.accept(timeout=30)
            with pytest.raises(TimeoutError):
                await client.start_tls(client_ctx, server_hostname="localhost", timeout=0.1)
            with pytest.raises(OSError, match="closed"):
                await client.send_all(b"x")
            conn.close()

    run_leaving_no_fds(main())


# Timeouts, cancellation and bad input leave nothing open


def test_connect_timeout_covers_the_handshake_and_cancel_leaves_nothing_open(client_ctx):
    """A server that accepts TCP and never speaks TLS: connect's timeout
    ends the handshake, and so does cancelling it; no descriptor stays."""

    async def main():
        silent = socket.create_server(("127.0.0.1", 0))
        port = silent.getsockname()[1]
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            await net.connect("127.0.0.1", port, ssl=client_ctx, server_hostname="localhost",
                              timeout=0.2)
        assert time.monotonic() - start < 20
        task = velmora.spawn(net.connect("127.0.0.1", port, ssl=client_ctx,
                                         server_hostname="localhost"))
        await velmora.sleep(0.05)
        task.cancel()
        with pytest.raises(velmora.CancelledError):
            await task
        silent.close()

    run_leaving_no_fds(main())


@pytest.mark.parametrize("call, exc, match", [
    (lambda c: net.connect("127.0.0.1", 1, ssl="yes"), TypeError, "SSLContext"),
    (lambda c: net.connect("127.0.0.1", 1, ssl=1), TypeError, "SSLContext"),
    (lambda c: net.connect("127.0.0.1", 1, server_hostname="x"), ValueError, "ssl"),
    (lambda c: net.connect("127.0.0.1", 70000, ssl=c), ValueError, "0..65535"),
    (lambda c: net.connect("127.0.0.1", -1), ValueError, "0..65535"),
    (lambda c: net.connect("127.0.0.1", "443", ssl=c), TypeError, "port"),
    (lambda c: net.listen("127.0.0.1", 0, ssl=True), TypeError, "SSLContext"),
    (lambda c: net.listen("127.0.0.1", 65536), ValueError, "0..65535"),
    (lambda c: net.listen("127.0.0.1", 0, ssl=c, handshake_timeout=0), ValueError,
     "handshake_timeout"),
    (lambda c: net.listen("127.0.0.1", 0, ssl=c, handshake_timeout="1"), TypeError, "seconds"),
])
def test_bad_arguments_are_refused_before_anything_opens(server_ctx, call, exc, match):
    async def main():
        with pytest.raises(exc, match=match):
            await call(server_ctx)

    run_leaving_no_fds(main())


def test_operations_on_a_closed_tls_stream_and_bad_start_tls_arguments(server_ctx, client_ctx):
    async def main():
        async with await net.listen("127.0.0.1", 0, ssl=server_ctx) as listener:
            s = await net.connect("127.0.0.1", listener.address[1], ssl=client_ctx, timeout=30)
            conn = await listener.accept(timeout=30)
            with pytest.raises(ValueError):
                await s.recv(-1)
            assert await s.recv(0) == b""
            s.close()
            s.close()  # twice is fine
            for op in (s.recv(10), s.send_all(b"x")):
                with pytest.raises(OSError, match="closed"):
                    await op
            assert await conn.recv(10) == b""  # the close sent close_notify
            conn.close()
            plain = await net.connect("127.0.0.1", listener.address[1])
            with pytest.raises(TypeError, match="SSLContext"):
                await plain.start_tls("not a context")
            with pytest.raises(TypeError, match="server_side"):
                await plain.start_tls(client_ctx, server_side=1)
            plain.close()
            with pytest.raises(OSError, match="closed"):
                await plain.start_tls(client_ctx)

    run_leaving_no_fds(main())


# Real clients: openssl s_client and curl


def test_openssl_s_client_key_update_and_close_notify(server_ctx, certs):
    """s_client asks for a key update mid-connection (its "K" command): the
    server answers it and the echo goes on; s_client's close_notify at the
    end reads as a clean end of stream."""
    clean_ends = []

    async def main():
        listener = await net.listen("127.0.0.1", 0, ssl=server_ctx)
        server = velmora.spawn(serve(listener, clean_ends=clean_ends))

        def s_client(port):
            proc = subprocess.Popen(
                [OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                 "localhost", "-CAfile", certs["server"][0], "-verify_return_error",
                 "-tls1_3"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, env=CLIENT_ENV)
            out = b""

            def until(marker):
                nonlocal out
                while marker not in out:
                    data = os.read(proc.stdout.fileno(), 65536)
                    assert data, out
                    out += data

            try:
                proc.stdin.write(b"before\n")
                proc.stdin.flush()
                until(b"before\n")
                # s_client takes a whole read of its input as the command.
                proc.stdin.write(b"K\n")
                proc.stdin.flush()
                until(b"KEYUPDATE")
                proc.stdin.write(b"after\n")
                proc.stdin.flush()
                until(b"after\n")
                proc.stdin.close()  # s_client then ends with a close_notify
                out += proc.stdout.read()
                proc.wait(30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            return out.decode(errors="replace"), proc.returncode

        out, code = await velmora.to_thread(s_client, listener.address[1])
        assert "Verify return code: 0 (ok)" in out
        assert code == 0, out
        while not clean_ends:
            await velmora.sleep(0.01)
        await stop(server, listener)

    run(main())


def test_a_tls12_renegotiation_by_openssl_s_server_is_answered_by_recv(certs, client_ctx):
    """s_server (TLS 1.2) asks for a renegotiation (its "R" command) while our
    client only waits in recv: recv takes the request up (a new session
    starts), the data around it arrives, and a large send_all goes through
    afterwards."""
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    cert, key = certs["server"]
    proc = subprocess.Popen([OPENSSL, "s_server", "-accept", str(port), "-cert", cert,
                             # Full handshakes only: a renegotiation makes a new session.
                             "-key", key, "-tls1_2", "-no_cache", "-no_ticket"],
                            stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=CLIENT_ENV)
    out = bytearray()

    def pump():
        while data := os.read(proc.stdout.fileno(), 65536):
            out.extend(data)

    def until(marker):
        deadline = time.monotonic() + 30
        while marker not in out:
            assert time.monotonic() < deadline, bytes(out[-2000:])
            time.sleep(0.01)

    def command(line):
        proc.stdin.write(line)
        proc.stdin.flush()

    threading.Thread(target=pump, daemon=True).start()

    async def main():
        async with await net.connect("127.0.0.1", port, ssl=client_ctx,
                                     server_hostname="localhost", timeout=30) as s:
            assert s.ssl_object.version() == "TLSv1.2"
            await s.send_all(b"hello\n")
            await velmora.to_thread(until, b"hello\n")
            first = s.ssl_object.session.time
            await velmora.sleep(1.1)  # session times are in whole seconds
            # Only receiving: recv itself must answer the handshake.
            for line in (b"after\n", b"again\n"):
                reply = velmora.spawn(s.recv(100, timeout=30))
                if line == b"after\n":
                    command(b"R\n")
                await velmora.sleep(0.2)
                command(line)
                assert await reply == line
            assert s.ssl_object.session.time > first  # a new session started
            await s.send_all(b"y" * 1_000_000 + b"\nEND\n", timeout=30)
            await velmora.to_thread(until, b"END\n")

    try:
        until(b"ACCEPT")
        run(main())
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture
def https_server(certs):
    with http_hello("--tls", *map(str, certs["server"])) as (_, port):
        yield port


@pytest.mark.skipif(shutil.which("curl") is None, reason="needs curl")
def test_curl_over_https_against_the_example(https_server, certs):
    url = f"https://localhost:{https_server}/"
    proc = subprocess.run(["curl", "-sS", "--fail", "--max-time", "30", "--cacert",
                           certs["server"][0], url, url, url], capture_output=True,
                          text=True, timeout=60, env=CLIENT_ENV)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Hello, world!\n" * 3
    # A client that does not trust the certificate is refused, and the
    # server goes on serving.
    proc = subprocess.run(["curl", "-sS", "--max-time", "30", url], capture_output=True,
                          text=True, timeout=60, env=CLIENT_ENV)
    assert proc.returncode != 0 and "certificate" in proc.stderr
    proc = subprocess.run(["curl", "-sS", "--fail", "--max-time", "30", "--cacert",
                           certs["server"][0], url], capture_output=True, text=True,
                          timeout=60, env=CLIENT_ENV)
    assert proc.stdout == "Hello, world!\n", proc.stderr


def test_openssl_s_client_against_the_https_example(https_server, certs):
    request = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    proc = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{https_server}",
                           "-servername", "localhost", "-CAfile", certs["server"][0],
                           "-verify_return_error", "-quiet"], input=request,
                          capture_output=True, timeout=60, env=CLIENT_ENV)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(b"HTTP/1.1 200 OK\r\n")
    assert proc.stdout.endswith(b"Hello, world!\n")


def test_echo_server_example_demo_over_tls(certs):
    proc = subprocess.run([sys.executable, EXAMPLES / "echo_server.py", "--demo", "--tls",
                           *certs["server"], "--clients", "20", "--messages", "20"],
                          capture_output=True, text=True, timeout=120, env=ENV)
    assert proc.returncode == 0, proc.stderr
    assert "over TLS" in proc.stdout
    assert "20 clients echoed 400 messages" in proc.stdout
    assert "every reply matched" in proc.stdout
    assert "0 failed handshakes" in proc.stdout
