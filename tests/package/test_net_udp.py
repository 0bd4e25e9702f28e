"""velmora.net UDP: bind_udp, connect_udp and DatagramSocket."""

import errno
import os
import socket
import threading

import pytest

import velmora
from velmora_testsupport import open_fds, run_script
from velmora import net


def _free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.velmora
async def test_round_trip_between_bound_and_connected_sockets():
    async with await net.bind_udp("127.0.0.1", 0) as server:
        host, port = server.address
        assert host == "127.0.0.1" and port > 0
        async with await net.connect_udp("127.0.0.1", port) as client:
            assert isinstance(client, net.DatagramSocket)
            await client.send(b"hello")
            data, addr = await server.recv_from(100, timeout=5)
            assert data == b"hello"
            assert addr == client.address
            await server.send_to(b"reply", addr)
            assert await client.recv(100, timeout=5) == b"reply"
            # A datagram longer than the buffer is cut, the rest dropped.
            await client.send(b"truncated")
            assert (await server.recv_from(5, timeout=5))[0] == b"trunc"
            await client.send(b"next")
            assert (await server.recv_from(100, timeout=5))[0] == b"next"


@pytest.mark.velmora
async def test_many_senders_and_receivers_each_datagram_handled_once():
    """Clients ping a server that several tasks receive on at once; every
    datagram is handled by exactly one receiver and every client gets each
    of its replies back in order."""
    clients, rounds, receivers = 40, 50, 4

    server = await net.bind_udp("127.0.0.1", 0)
    port = server.address[1]
    seen = []

    async def receiver():
        while True:
            data, addr = await server.recv_from(64)
            seen.append(data)
            await server.send_to(b"ack " + data, addr)

    async def client(i):
        async with await net.connect_udp("127.0.0.1", port) as s:
            for k in range(rounds):
                msg = f"{i}:{k}".encode()
                await s.send(msg)
                assert await s.recv(64, timeout=10) == b"ack " + msg
        return i

    serving = [velmora.spawn(receiver()) for _ in range(receivers)]
    async with velmora.timeout(60):
        done = await velmora.gather(*(client(i) for i in range(clients)))
    for t in serving:
        t.cancel()
    for t in serving:
        with pytest.raises(velmora.CancelledError):
            await t
    server.close()
    assert done == list(range(clients))
    assert sorted(seen) == sorted(f"{i}:{k}".encode() for i in range(clients)
                                  for k in range(rounds))


@pytest.mark.velmora
async def test_recv_timeout_leaves_the_socket_usable():
    async with await net.bind_udp("127.0.0.1", 0) as s:
        with pytest.raises(TimeoutError):
            await s.recv_from(10, timeout=0.05)
        async with await net.connect_udp(*s.address) as c:
            await c.send(b"late")
            assert (await s.recv_from(10, timeout=5))[0] == b"late"


@pytest.mark.velmora
async def test_port_unreachable_raises_connection_refused_on_the_next_call():
    """The ICMP error reaches a waiting recv, a later recv, and a send."""
    port = _free_udp_port()

    async with await net.connect_udp("127.0.0.1", port) as s:
        waiting = velmora.spawn(s.recv(10, timeout=10))
        await velmora.sleep(0.01)
        await s.send(b"anyone?")
        with pytest.raises(ConnectionRefusedError):
            await waiting
        await s.send(b"again")
        with pytest.raises(ConnectionRefusedError):
            await s.recv(10, timeout=10)
        await s.send(b"and again")
        await velmora.sleep(0.05)  # the ICMP reply arrives meanwhile
        with pytest.raises(ConnectionRefusedError):
            await s.send(b"once more")


@pytest.mark.velmora
async def test_closing_wakes_a_waiting_receiver():
    s = await net.bind_udp("127.0.0.1", 0)
    waiting = velmora.spawn(s.recv_from(10))
    await velmora.sleep(0.01)
    s.close()
    with pytest.raises(OSError) as info:
        await waiting
    assert info.value.errno == errno.EBADF


@pytest.mark.parametrize("call, exc", [
    (lambda s: s.recv_from(-1), ValueError),
    (lambda s: s.recv(-5), ValueError),
    (lambda s: s.recv_from("10"), TypeError),
    (lambda s: s.send_to(b"x", ("127.0.0.1", 70000)), ValueError),
    (lambda s: s.send_to(b"x", ("127.0.0.1", -1)), ValueError),
    (lambda s: s.send_to(b"x", "127.0.0.1:80"), TypeError),
    (lambda s: s.send_to("text", ("127.0.0.1", 9)), TypeError),
    (lambda s: s.send(b"x"), OSError),  # not connected: no destination
    (lambda s: net.bind_udp("127.0.0.1", 65536), ValueError),
    (lambda s: net.bind_udp("127.0.0.1", -1), ValueError),
    (lambda s: net.bind_udp("127.0.0.1", "53"), TypeError),
    (lambda s: net.connect_udp("127.0.0.1", 10**6), ValueError),
    (lambda s: net.bind_udp("192.0.2.1", 0), OSError),  # not an address of this host
])
@pytest.mark.velmora
async def test_bad_input_gets_a_clear_error_and_opens_nothing(call, exc):
    async with await net.bind_udp("127.0.0.1", 0) as s:
        fds = open_fds()
        with pytest.raises(exc):
            await call(s)
        assert open_fds() <= fds
        # Still usable afterwards.
        await s.send_to(b"ok", s.address)
        assert (await s.recv_from(10, timeout=5))[0] == b"ok"


@pytest.mark.parametrize("call", [
    lambda s: s.recv_from(10),
    lambda s: s.recv(10),
    lambda s: s.send_to(b"x", ("127.0.0.1", 9)),
    lambda s: s.send(b"x"),
])
@pytest.mark.velmora
async def test_a_closed_socket_refuses_every_call(call):
    s = await net.connect_udp("127.0.0.1", 9)
    s.close()
    s.close()
    with pytest.raises(OSError) as info:
        await call(s)
    assert info.value.errno == errno.EBADF


@pytest.mark.velmora
async def test_ipv6_loopback():
    try:
        server = await net.bind_udp("::1", 0)
    except OSError:
        pytest.skip("no IPv6 loopback here")
    async with server, await net.connect_udp("::1", server.address[1]) as c:
        await c.send(b"six")
        data, addr = await server.recv_from(10, timeout=5)
        await server.send_to(data.upper(), addr)
        assert await c.recv(10, timeout=5) == b"SIX"



class _CallInProgress:
    """Stands in for a socket whose `method` stays in progress until
    `release` is set, as a call on another worker may be at any moment."""

    def __init__(self, sock, method, log):
        self.sock = sock
        self.method = method
        self.log = log
        self.entered = threading.Event()
        self.release = threading.Event()

    def __getattr__(self, name):
        if name != self.method:
            return getattr(self.sock, name)

        def call(*args):
            self.log.append("call")
            self.entered.set()
            self.release.wait(10)
            got = getattr(self.sock, name)(*args)
            self.log.append("call ended")
            return got

        return call

    def close(self):
        self.log.append("close")
        self.sock.close()


@pytest.mark.parametrize("kind", ["datagram", "listener"])
@pytest.mark.velmora
async def test_close_waits_for_the_system_call_in_progress(kind):
    # Closed while another thread is inside a call on its descriptor, the
    # socket must stay open until that call ends: closed under it, the
    # call would reach a closed descriptor or a number already given to a
    # new file. The call here has data waiting, so it must succeed.
    log = []
    if kind == "datagram":
        s = await net.bind_udp("127.0.0.1", 0)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.sendto(b"in flight", s.address)
        slow = s._sock = _CallInProgress(s._sock, "recvfrom", log)
        call = velmora.spawn(s.recv_from(100, timeout=10))
    else:
        s = await net.listen("127.0.0.1", 0)
        client = socket.create_connection(s.address)
        slow = s._sock = _CallInProgress(s._sock, "accept", log)
        call = velmora.spawn(s.accept(timeout=10))

    def close_while_in_progress():
        assert slow.entered.wait(10)
        closer = threading.Thread(target=s.close)
        closer.start()
        closer.join(0.2)  # the close has begun (unguarded, it is over)
        slow.release.set()
        closer.join(10)

    driver = threading.Thread(target=close_while_in_progress)
    driver.start()
    got = await call
    driver.join(10)
    assert log == ["call", "call ended", "close"]
    if kind == "datagram":
        assert got[0] == b"in flight"
        again = s.recv_from(10)
    else:
        got.close()
        client.close()
        again = s.accept()
    with pytest.raises(OSError) as info:
        await again
    assert info.value.errno == errno.EBADF


def test_datagrams_never_reach_a_receiver_of_another_socket_across_closes():
    # Sockets are closed while receivers on other workers call into them,
    # and new ones, which take the freed descriptor numbers at once, get
    # datagrams of their own. A call that reached a reused number would
    # hand a receiver another socket's datagram: each datagram carries its
    # socket's tag, and every receiver checks it. Every receiver ends once,
    # with the closed error.
    proc = run_script("""
        import collections, socket, velmora
        from velmora import net

        SOCKETS, ROUNDS = 8, 150

        async def main():
            ends = collections.Counter()
            wrong = []
            peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            peer.setblocking(False)

            async def receive(s, tag):
                while True:
                    try:
                        data, _ = await s.recv_from(64)
                    except OSError as e:
                        assert "closed" in str(e), e
                        return "closed"
                    if data != tag:
                        wrong.append((tag, data))

            def feed(s, tag):
                for _ in range(4):
                    try:
                        peer.sendto(tag, s.address)
                    except BlockingIOError:
                        pass

            async def close(s):
                s.close()

            async with velmora.timeout(90):
                olds = [await net.bind_udp("127.0.0.1", 0) for _ in range(SOCKETS)]
                tags = {id(s): b"round -1 socket %d" % i for i, s in enumerate(olds)}
                receivers = [velmora.spawn(receive(s, tags[id(s)])) for s in olds]
                for r in range(ROUNDS):
                    for s in olds:
                        feed(s, tags[id(s)])
                    closers = [velmora.spawn(close(s)) for s in olds]
                    news = []
                    for i in range(SOCKETS):
                        s = await net.bind_udp("127.0.0.1", 0)
                        tags[id(s)] = b"round %d socket %d" % (r, i)
                        feed(s, tags[id(s)])
                        news.append(s)
                        receivers.append(velmora.spawn(receive(s, tags[id(s)])))
                    for t in closers:
                        await t
                    olds = news
                for s in olds:
                    s.close()
                for t in receivers:
                    ends[await t] += 1
            peer.close()
            assert not wrong, wrong[:5]
            assert ends["closed"] == SOCKETS * (ROUNDS + 1), ends
            print("ok")

        velmora.run(main(), threads=4, allow_gil=True)
    """, timeout=150)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
