"""velmora.net streams over velmora._sockio: the socket calls themselves,
and whole streams under load."""

import array
import errno
import gc
import hashlib
import random
import socket
import threading
import time
import weakref

import pytest

import velmora
from velmora import _sockio, net
from velmora_testsupport import run_script, sends_that_left_their_buffer_held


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
    assert net.Stream.recv.__text_signature__ == "($self, n, timeout=None)"
    assert net.Stream.send_all.__text_signature__ == "($self, data, timeout=None)"


# Reads of every size class: small ones go straight into their bytes object,
# larger ones through a per-thread buffer, and those beyond it continue
# straight into the result.
@pytest.mark.parametrize("n", [1, 511, 512, 4096, 65535, 65536, 65537, 300_000])
def test_recv_of_any_size_returns_exactly_what_came(pair, n):
    a, b = pair
    b.setblocking(True)
    payload = random.Random(n).randbytes(200_000)
    sender = threading.Thread(target=b.sendall, args=(payload,))
    sender.start()
    got = bytearray()
    while len(got) < len(payload):
        part = _sockio.recv(a.fileno(), n)
        if part is None:
            time.sleep(0.001)
            continue
        assert 0 < len(part) <= n
        got += part
    sender.join()
    assert got == payload
    assert _sockio.recv(a.fileno(), n) is None


# Streams


@pytest.mark.velmora
async def test_a_closed_stream_raises_instead_of_reading_another_descriptor():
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


@pytest.mark.velmora
async def test_a_buffer_is_free_again_when_send_all_returns():
    """A send_all of a bytearray that waits for room (and so may resume on
    another worker) holds no view of it once it returns: the caller can
    resize it at once. On the free-threaded build a view dropped on another
    worker is freed later by the thread that made it, and until then the
    array cannot be resized (and its view count races with new views)."""
    listener = await net.listen("127.0.0.1", 0)
    async with await net.connect(*listener.address) as a, await listener.accept() as b:
        a.socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        size = 1 << 18

        async def drain():
            got = 0
            while got < size:
                got += len(await b.recv(65536))

        held = await sends_that_left_their_buffer_held(a.send_all, drain, size, 40)
    listener.close()
    assert held == 0


@pytest.mark.velmora
async def test_full_duplex_transfers_with_partial_sends_keep_every_byte():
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

    async with velmora.timeout(90):
        assert await velmora.gather(*(connection(i) for i in range(conns))) == [True] * conns


@pytest.mark.parametrize("host, looked_up", [
    ("127.0.0.1", False),
    ("::1", False),
    ("localhost", True),
])
@pytest.mark.velmora
async def test_connect_looks_up_names_on_the_blocking_pool_only(monkeypatch, host, looked_up):
    lookups = []
    real_to_thread = net.to_thread

    async def counting_to_thread(fn, *args, **kwargs):
        lookups.append(args[0])
        return await real_to_thread(fn, *args, **kwargs)

    monkeypatch.setattr(net, "to_thread", counting_to_thread)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    try:
        listener = await net.listen("::1" if family == socket.AF_INET6 else "127.0.0.1", 0)
    except OSError:
        pytest.skip("no IPv6 loopback here")
    port = listener.address[1]
    async with listener:
        stream = await net.connect(host, port, timeout=10)
        async with stream, await listener.accept(timeout=10) as peer:
            await stream.send_all(b"ok")
            assert await peer.recv(10, timeout=10) == b"ok"
    assert lookups == ([host] if looked_up else [])


@pytest.mark.velmora
async def test_connect_timeout_covers_a_slow_name_lookup(monkeypatch):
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

    try:
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            await net.connect("slow.invalid", 80, timeout=0.2)
        assert time.monotonic() - start < 5
    finally:
        release.set()


@pytest.mark.velmora
async def test_server_accepts_hundreds_of_connections_at_once():
    n = 300

    listener = await velmora.net.listen("127.0.0.1", 0)
    host, port = listener.address

    async def serve():
        async with velmora.TaskGroup() as tg:
            for _ in range(n):
                conn = await listener.accept(timeout=20)
                tg.spawn(echo(conn))

    async def echo(conn):
        async with conn:
            data = await conn.recv(100, timeout=20)
            await conn.send_all(data.upper())

    async def client(i):
        async with await velmora.net.connect(host, port, timeout=20) as s:
            await s.send_all(f"hello {i}".encode())
            return await s.recv(100, timeout=20)

    server = velmora.spawn(serve())
    replies = await velmora.gather(*(client(i) for i in range(n)))
    await server
    listener.close()
    assert replies == [f"HELLO {i}".encode() for i in range(n)]


@pytest.mark.velmora
async def test_recv_timeout_and_peer_hangup():
    import socket

    a, b = socket.socketpair()
    stream = velmora.net.Stream(a)
    with pytest.raises(TimeoutError):
        await stream.recv(10, timeout=0.02)
    b.sendall(b"bye")
    b.close()
    assert await stream.recv(10) == b"bye"
    assert await stream.recv(10) == b""
    stream.close()


@pytest.mark.velmora
async def test_short_reads_never_lose_data_or_the_end_of_stream():
    """Data or an end of stream that came in the same edge as a short read
    must still be seen, and a drained socket must go back to waiting."""
    import socket

    async def one(case):
        a, b = socket.socketpair()
        stream = velmora.net.Stream(a)
        got = []
        try:
            if case == "data-then-eof-in-one-edge":
                b.sendall(b"last")
                b.shutdown(socket.SHUT_WR)
                got.append(await stream.recv(100, timeout=None))
                async with velmora.timeout(5):
                    got.append(await stream.recv(100))
                return got == [b"last", b""]
            if case == "more-data-after-a-short-read":
                b.sendall(b"one")
                got.append(await stream.recv(100))
                b.sendall(b"two")
                async with velmora.timeout(5):
                    got.append(await stream.recv(100))
                return got == [b"one", b"two"]
            # drained: the next read waits until the peer writes again
            b.sendall(b"one")
            got.append(await stream.recv(100))

            async def later():
                await velmora.sleep(0.02)
                b.sendall(b"two")

            writer = velmora.spawn(later())
            async with velmora.timeout(5):
                got.append(await stream.recv(100))
            await writer
            return got == [b"one", b"two"]
        finally:
            stream.close()
            b.close()

    cases = ["data-then-eof-in-one-edge", "more-data-after-a-short-read", "drained"]
    results = await velmora.gather(*(one(c) for c in cases * 100))
    assert [c for c, ok in zip(cases * 100, results) if not ok] == []


@pytest.mark.parametrize("interrupt", ["usr1", "stop-continue"])
def test_io_survives_a_signal_that_interrupts_the_loop(interrupt):
    """A signal without an awaited Event (or a stop and continue of the
    process) ends the loop's wait; sockets must keep working afterwards."""
    proc = run_script(f"""
        import os, signal, socket, subprocess, velmora
        from velmora import net
        signal.signal(signal.SIGUSR1, lambda *a: None)

        def client(port):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"ping")
                return s.recv(4)

        async def echo(conn):
            async with conn:
                while data := await conn.recv(100):
                    await conn.send_all(data)

        async def serve(listener):
            async with velmora.TaskGroup() as tg:
                while True:
                    tg.spawn(echo(await listener.accept()))

        async def main():
            listener = await net.listen("127.0.0.1", 0)
            port = listener.address[1]
            server = velmora.spawn(serve(listener))
            before = await velmora.to_thread(client, port)
            pid = os.getpid()
            cmd = (f"kill -STOP {{pid}}; sleep 0.2; kill -CONT {{pid}}"
                   if {interrupt!r} == "stop-continue" else f"kill -USR1 {{pid}}")
            subprocess.run(["sh", "-c", cmd])
            await velmora.sleep(0.2)
            after = await velmora.to_thread(client, port)
            server.cancel()
            return before, after

        print(velmora.run(main(), allow_gil=True))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "(b'ping', b'ping')"


def test_streams_from_an_earlier_run_fail_at_once():
    proc = run_script("""
        import socket, velmora
        from velmora import net
        kept = {}

        async def first():
            a, b = socket.socketpair()
            kept["stream"], kept["peer"] = net.Stream(a), b
            kept["listener"] = await net.listen("127.0.0.1", 0)

        async def second():
            out = []
            for what, op in [("recv", lambda: kept["stream"].recv(10, timeout=1)),
                             ("plain recv", lambda: kept["stream"].recv(10)),
                             ("send", lambda: kept["stream"].send_all(b"x")),
                             ("accept", lambda: kept["listener"].accept(timeout=1))]:
                try:
                    await op()
                    out.append(what + " worked")
                except RuntimeError as e:
                    out.append(what + (" refused" if "earlier" in str(e) else " " + str(e)))
            return out

        velmora.run(first(), allow_gil=True)
        print(velmora.run(second(), allow_gil=True))
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ("['recv refused', 'plain recv refused', 'send refused', "
                                   "'accept refused']")


@pytest.mark.velmora
async def test_cancelled_receives_leave_nothing_behind():
    # Receives cancelled while they wait on a silent stream: the stream's
    # readiness machinery keeps none of them alive (each wait's leftovers
    # go when the next receive arms), and the stream still serves the next.
    a, b = socket.socketpair()
    stream = net.Stream(a)
    tasks = []

    async def receive():
        return await stream.recv(10)

    for _ in range(100):
        task = velmora.spawn(receive())
        tasks.append(weakref.ref(task))
        await velmora.sleep(0.001)  # it is waiting by now
        task.cancel()
        with pytest.raises(velmora.CancelledError):
            await task
        del task
    gc.collect()
    assert sum(ref() is not None for ref in tasks) <= 1  # the last one's wait is still armed
    b.send(b"hello")
    assert await stream.recv(10) == b"hello"
    gc.collect()
    assert sum(ref() is not None for ref in tasks) == 0
    stream.close()
    b.close()


@pytest.mark.velmora
async def test_send_all_sends_any_bytes_like_object_byte_exact():
    data = array.array("i", range(2 * 1024 * 1024))  # 8 MiB of 4-byte items
    expected = data.tobytes()

    def drain(sock, n):
        got = bytearray()
        while len(got) < n:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        return bytes(got)

    a, b = socket.socketpair()
    stream = net.Stream(a)
    try:
        reader = velmora.spawn(velmora.to_thread(drain, b, len(expected)))
        await stream.send_all(data, timeout=30)
        got = await reader
        strided = memoryview(b"abcdef")[::2]
        try:
            await stream.send_all(strided)
            odd = drain(b, 3)
        except TypeError:
            odd = "refused"
        assert (got == expected, odd) in [(True, b"ace"), (True, "refused")]
    finally:
        stream.close()
        b.close()


@pytest.mark.velmora
async def test_several_acceptors_share_one_listener():
    """Each of several tasks waiting in accept() on one listener gets a
    connection (the engine keeps one waiter per direction)."""
    n = 4

    listener = await net.listen("127.0.0.1", 0)
    port = listener.address[1]

    async def acceptor():
        conn = await listener.accept()
        async with conn:
            await conn.send_all(b"hi")

    def client():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            return s.recv(2)

    try:
        async with velmora.timeout(20):
            acceptors = [velmora.spawn(acceptor()) for _ in range(n)]
            await velmora.sleep(0.05)  # all of them wait in accept()
            replies = await velmora.gather(*(velmora.to_thread(client) for _ in range(n)))
            await velmora.gather(*acceptors)
    finally:
        listener.close()
    assert replies == [b"hi"] * n


@pytest.mark.velmora
async def test_two_readers_of_one_stream_are_served_or_refused_clearly():
    a, b = socket.socketpair()
    stream = net.Stream(a)
    outcomes = []

    async def reader():
        try:
            outcomes.append(await stream.recv(1))
        except RuntimeError as e:
            outcomes.append("refused" if "Stream" in str(e) else str(e))

    try:
        async with velmora.timeout(10):
            tasks = [velmora.spawn(reader()) for _ in range(2)]
            await velmora.sleep(0.05)
            b.sendall(b"xy")
            for t in tasks:
                await t
    finally:
        stream.close()
        b.close()
    assert sorted(map(str, outcomes)) in [["b'x'", "b'y'"], ["b'x'", "refused"]]


@pytest.mark.velmora
async def test_two_senders_on_one_stream_never_interleave():
    chunk = 4 * 1024 * 1024

    def drain(sock):
        got = bytearray()
        while part := sock.recv(1 << 20):
            got += part
        return bytes(got)

    a, b = socket.socketpair()
    stream = net.Stream(a)
    outcomes = []

    async def sender(byte):
        try:
            await stream.send_all(byte * chunk, timeout=30)
            outcomes.append(byte)
        except RuntimeError as e:
            outcomes.append("refused" if "Stream" in str(e) else str(e))

    try:
        async with velmora.timeout(30):
            reader = velmora.spawn(velmora.to_thread(drain, b))
            tasks = [velmora.spawn(sender(x)) for x in (b"a", b"b")]
            for t in tasks:
                await t
            stream.close()
            got = await reader
    finally:
        stream.close()
        b.close()
    runs = [got[i:i + chunk] for i in range(0, len(got), chunk)]
    refused = "refused" in outcomes
    assert all(len(set(r)) == 1 for r in runs) and len(got) == (1 if refused else 2) * chunk


@pytest.mark.velmora
async def test_an_awaited_receive_is_never_restarted_under_its_holder():
    # A stream keeps its last finished receive for the next recv(): one that
    # its caller still holds must stay finished (awaiting it again is an
    # error, never a second read), whether it ended with data, an error or a
    # cancellation.
    a, b = socket.socketpair()
    stream = net.Stream(a)
    async with velmora.timeout(10):
        b.send(b"one")
        first = stream.recv(10)
        assert await first == b"one"

        async def silent():
            await stream.recv(10)

        cancelled_task = velmora.spawn(silent())
        await velmora.sleep(0.01)  # waiting now
        cancelled_task.cancel()
        with pytest.raises(velmora.CancelledError):
            await cancelled_task
        for _ in range(3):
            b.send(b"two")
            later = stream.recv(10)
            assert later is not first
            assert await later == b"two"
            with pytest.raises(RuntimeError, match="cannot reuse an awaited recv"):
                await first
            with pytest.raises(RuntimeError, match="cannot reuse an awaited recv"):
                await later
            del later
        b.send(b"three")
        assert await stream.recv(10) == b"three"
    stream.close()
    b.close()


@pytest.mark.velmora
async def test_the_end_of_a_receive_driven_by_hand_stays_what_it_said():
    # Stepping recv()'s awaitable by hand shows the StopIteration that ends
    # it. One that a caller keeps (or kept and attached something to) is
    # never changed by later receives on the same thread, however many.
    a, b = socket.socketpair()
    stream = net.Stream(a)

    def received(n):
        step = stream.recv(n).__await__()
        while True:
            try:
                step.send(None)
            except StopIteration as end:
                return end

    try:
        kept = []
        for i in range(50):
            b.send(b"m%d" % i)
            await velmora.sleep(0)
            end = received(10)
            assert end.value == end.args[0] == b"m%d" % i
            depth, tb = 0, end.__traceback__
            while tb is not None:
                depth, tb = depth + 1, tb.tb_next
            assert depth <= 2, depth  # a fresh exception: no earlier catch in its traceback
            if i % 5 == 0:
                kept.append(end)
            elif i % 5 == 1:
                end.note = "attached"
            del end
        for j, end in enumerate(kept):
            assert end.value == end.args[0] == b"m%d" % (5 * j)
        assert len({id(end) for end in kept}) == len(kept)
        b.send(b"last")
        assert await stream.recv(10) == b"last"
    finally:
        stream.close()
        b.close()


def test_a_receive_end_held_by_another_thread_is_never_reused():
    # The StopIteration that ends a receive, stepped by hand, stripped of
    # its traceback (nothing attached, so only its holders protect it) and
    # handed to another thread, stays what it said however many receives the
    # worker makes while that thread holds it (or is still dropping it): a
    # thread reuses its last one only while no other thread has it.
    proc = run_script("""
        import queue, socket, threading, velmora
        from velmora import net

        async def main():
            a, b = socket.socketpair()
            stream = net.Stream(a)

            def received(n):
                step = stream.recv(n).__await__()
                while True:
                    try:
                        step.send(None)
                    except StopIteration as end:
                        end.__traceback__ = None
                        return end

            handed, holding, done = queue.Queue(), threading.Event(), threading.Event()
            seen = []

            def holder():
                for _ in range(20):
                    end = handed.get()
                    holding.set()
                    done.wait(10)
                    seen.append((end.value, end.args[0], id(end)))
                    del end

            t = threading.Thread(target=holder)
            t.start()
            for i in range(20):
                b.send(b"h%d" % i)
                await velmora.sleep(0.002)  # idle: the worker takes the edge
                end = received(10)
                handed.put(end)
                del end
                holding.wait(10)
                holding.clear()
                for j in range(5):
                    b.send(b"x%d" % j)
                    await velmora.sleep(0.002)
                    later = received(10)
                    assert later.value == b"x%d" % j
                    del later
                done.set()
                while len(seen) <= i:
                    await velmora.sleep(0.001)
                done.clear()
            t.join()
            stream.close()
            b.close()
            assert [v for v, _, _ in seen] == [b"h%d" % i for i in range(20)], seen
            assert all(v == arg for v, arg, _ in seen), seen
            print("ok")

        velmora.run(main(), threads=1, allow_gil=True)
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok", proc.stdout


def test_a_finished_receive_keeps_nothing_alive():
    # Dropping a stream after receives (finished, failed, or one created and
    # never awaited) frees it at once, without the cyclic collector. One
    # worker, so that every reference is dropped on the thread that made it:
    # a free-threaded build frees an object dropped on another thread only
    # once that thread merges its references.
    proc = run_script("""
        import gc, socket, weakref, velmora
        from velmora import net

        async def main():
            a, b = socket.socketpair()
            stream = net.Stream(a)
            b.send(b"data")
            data = await stream.recv(10)
            try:
                await stream.recv(0.5)
            except TypeError:
                pass
            stream.recv(10)  # never awaited
            stream_ref = weakref.ref(stream)
            gc.disable()
            stream.close()
            del stream
            print(stream_ref() is None, data)
            b.close()

        velmora.run(main(), threads=1, allow_gil=True)
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True b'data'"


def test_many_streams_on_many_workers_with_cancellations_lose_no_byte():
    # Streams whose receives are cancelled at random and resumed by new
    # tasks on any of the workers: every stream's bytes arrive once, in
    # order, while the streams' finished receives are reused throughout.
    proc = run_script("""
        import random, socket, velmora
        from velmora import net

        STREAMS, PER_STREAM = 24, 6_000

        async def main():
            rng = random.Random(11)
            pairs = [socket.socketpair() for _ in range(STREAMS)]
            streams = [net.Stream(a) for a, _ in pairs]
            payloads = [rng.randbytes(PER_STREAM) for _ in range(STREAMS)]
            got = [bytearray() for _ in range(STREAMS)]

            async def receive(i):
                while True:
                    part = await streams[i].recv(rng.choice((1, 5, 300)))
                    if not part:
                        return
                    got[i] += part

            async def feed(i):
                peer = net.Stream(pairs[i][1])
                for k in range(0, PER_STREAM, 250):
                    await peer.send_all(payloads[i][k:k + 250])
                    await velmora.sleep(0)
                pairs[i][1].shutdown(socket.SHUT_WR)

            receivers = [velmora.spawn(receive(i)) for i in range(STREAMS)]
            async with velmora.timeout(60):
                feeders = [velmora.spawn(feed(i)) for i in range(STREAMS)]
                for _ in range(400):
                    await velmora.sleep(0)
                    i = rng.randrange(STREAMS)
                    receivers[i].cancel()
                    try:
                        await receivers[i]
                    except velmora.CancelledError:
                        pass
                    receivers[i] = velmora.spawn(receive(i))
                for t in feeders + receivers:
                    await t
            for s in streams:
                s.close()
            for a, b in pairs:
                b.close()
            bad = [i for i in range(STREAMS) if bytes(got[i]) != payloads[i]]
            assert not bad, [(i, len(got[i])) for i in bad]
            print("ok")

        velmora.run(main(), threads=4, allow_gil=True)
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.velmora
async def test_a_stream_is_an_ordinary_object_with_its_socket():
    # Its socket lives in a native member, not in the instance's dict; the
    # stream still takes attributes of its own and weak references, and a
    # receive still works with them set.
    a, b = socket.socketpair()
    stream = net.Stream(a)
    assert stream.socket is a and stream._sock is a
    stream.label = "peer 1"
    assert stream.__dict__ == {"label": "peer 1"}
    assert weakref.ref(stream)() is stream
    b.send(b"hi")
    assert await stream.recv(10) == b"hi"
    stream.close()
    b.close()
    assert a.fileno() == -1


@pytest.mark.velmora
async def test_stream_edge_cases():
    a, b = socket.socketpair()
    stream = net.Stream(a)
    out = []
    async with velmora.timeout(10):
        out.append(await stream.recv(0))

        async def closer():
            await velmora.sleep(0.05)
            stream.close()

        velmora.spawn(closer())
        try:
            await stream.recv(10)
        except OSError as e:
            out.append("closed" in str(e))
        try:
            await stream.recv(10)
        except OSError as e:
            out.append("closed" in str(e))
        listener = await net.listen("127.0.0.1", 0)
        listener.close()
        try:
            await listener.accept()
        except OSError as e:
            out.append("closed" in str(e))
    b.close()
    assert out == [b"", True, True, True]


def test_many_receivers_with_cancellations_get_every_byte_once():
    # Receivers on every worker share one stream: one at a time arms the
    # read direction, the others wait for their turn; receivers cancelled
    # while waiting (holding the turn or not) must hand it on, and no byte
    # may be lost or handed out twice.
    proc = run_script("""
        import collections, random, socket, threading, velmora
        from velmora import net

        TOTAL, RECEIVERS = 20_000, 16
        payload = random.Random(7).randbytes(TOTAL)

        async def main():
            a, b = socket.socketpair()
            stream = net.Stream(a)
            got = []
            lock = threading.Lock()

            async def receive():
                while True:
                    part = await stream.recv(random.choice((1, 3, 700)))
                    if not part:
                        return
                    with lock:
                        got.append(part)

            async def cancel_some(tasks):
                rng = random.Random(3)
                for _ in range(300):
                    await velmora.sleep(0.001)
                    i = rng.randrange(len(tasks))
                    tasks[i].cancel()
                    tasks[i] = velmora.spawn(receive())

            async def feed():
                for i in range(0, TOTAL, 997):
                    await stream_peer_send(b, payload[i:i + 997])
                    await velmora.sleep(0)

            async def stream_peer_send(sock, data):
                await velmora.to_thread(sock.sendall, data)

            tasks = [velmora.spawn(receive()) for _ in range(RECEIVERS)]
            async with velmora.timeout(60):
                chaos = velmora.spawn(cancel_some(tasks))
                await feed()
                await chaos
                b.shutdown(socket.SHUT_WR)
                for t in tasks:
                    try:
                        await t
                    except velmora.CancelledError:
                        pass
            stream.close()
            b.close()
            received = b"".join(got)
            assert len(received) == TOTAL, (len(received), TOTAL)
            assert collections.Counter(received) == collections.Counter(payload)
            print("ok")

        velmora.run(main(), threads=4, allow_gil=True)
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_receives_racing_data_close_and_cancellation_end_exactly_once():
    # Each round arms a receive on many streams, then on other workers sends
    # a byte, closes the stream and cancels the receiver, all at once: the
    # readiness edge, the close and the abort race for the one armed wait.
    # Every receiver must end once (bytes, the closed error or cancelled),
    # none may hang, and a coroutine resumed twice would fail loudly.
    proc = run_script("""
        import collections, socket, velmora
        from velmora import net

        STREAMS, ROUNDS = 16, 200

        async def main():
            ends = collections.Counter()

            async def receive(stream, started):
                started.set()
                try:
                    data = await stream.recv(10)
                except OSError as e:
                    assert "closed" in str(e), e
                    return "closed"
                return "data" if data else "eof"

            async def send(peer):
                try:
                    peer.send(b"x")
                except BrokenPipeError:
                    pass  # the close came first

            async def close(stream):
                stream.close()

            async with velmora.timeout(90):
                for r in range(ROUNDS):
                    pairs = [socket.socketpair() for _ in range(STREAMS)]
                    streams = [net.Stream(a) for a, _ in pairs]
                    receivers = []
                    for s in streams:
                        started = velmora.Event()
                        receivers.append(velmora.spawn(receive(s, started)))
                        await started.wait()
                    await velmora.sleep(0)
                    racers = []
                    for i, (s, (_, b)) in enumerate(zip(streams, pairs)):
                        pair = [send(b), close(s)]
                        if (i + r) % 2:
                            pair.reverse()
                        racers += [velmora.spawn(c) for c in pair]
                        if (i + r) % 3 == 0:
                            receivers[i].cancel()
                    for t in racers:
                        await t
                    for t in receivers:
                        try:
                            ends[await t] += 1
                        except velmora.CancelledError:
                            ends["cancelled"] += 1
                    for a, b in pairs:
                        a.close()
                        b.close()
            assert sum(ends.values()) == STREAMS * ROUNDS, ends
            print("ok", sorted(ends))

        velmora.run(main(), threads=4, allow_gil=True)
    """, timeout=150)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("ok"), proc.stdout
