"""velmora.net UDP: bind_udp, connect_udp and DatagramSocket."""

import errno
import os
import socket

import pytest

import velmora
from velmora_testsupport import open_fds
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
