"""Coroutines doing socket I/O through ScheduledIO and Waiters alone: echo
streams over a socket pair and over concurrent loopback TCP connections,
timed reads, hang-ups, and close waking a waiting coroutine."""

import random
import socket
import struct
import threading
import time

import pytest

import velmora._velmora as m
from io_helpers import (Gather, Timeout, accept, recv, recv_exactly, send_all, socketpair)

HEADER = struct.Struct("!II")  # sequence number, payload length


def payload(seed, seq):
    rnd = random.Random(seed * 1_000_003 + seq)
    return rnd.randbytes(rnd.randint(0, 1500))


async def echo(sock, sio):
    """Echoes until the peer closes its sending side; returns bytes echoed."""
    total = 0
    while True:
        data = await recv(sock, sio, 65536)
        if not data:
            break
        await send_all(sock, sio, data)
        total += len(data)
    sock.shutdown(socket.SHUT_WR)
    return total


async def send_messages(sock, sio, seed, count):
    for seq in range(count):
        body = payload(seed, seq)
        await send_all(sock, sio, HEADER.pack(seq, len(body)) + body)
    sock.shutdown(socket.SHUT_WR)


async def check_messages(sock, sio, seed, count):
    """Reads the echoed frames back: every one, once, in order, intact."""
    for seq in range(count):
        got_seq, size = HEADER.unpack(await recv_exactly(sock, sio, HEADER.size))
        assert got_seq == seq, f"frame {got_seq} where {seq} was due"
        assert await recv_exactly(sock, sio, size) == payload(seed, seq), f"frame {seq} corrupted"
    assert await recv(sock, sio, 1) == b"", "data after the last frame"
    return count


def test_echo_over_a_socket_pair(rt, loop):
    count = 8000
    a, b = socketpair()
    client, server = m.ScheduledIO(a.fileno()), m.ScheduledIO(b.fileno())
    try:
        gather = Gather(rt)
        gather.spawn("echo", echo(b, server))
        gather.spawn("send", send_messages(a, client, 1, count))
        gather.spawn("check", check_messages(a, client, 1, count))
        results = gather.wait(60)
    finally:
        client.close()
        server.close()
        a.close()
        b.close()
    assert results["check"] == count
    assert results["echo"] == sum(HEADER.size + len(payload(1, s)) for s in range(count))


def test_echo_over_concurrent_tcp_connections(rt, loop):
    connections, count = 8, 1500
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(connections)
    listener.setblocking(False)
    lsio = m.ScheduledIO(listener.fileno())
    gather = Gather(rt)
    opened = []

    async def serve():
        for _ in range(connections):
            conn = await accept(listener, lsio)
            sio = m.ScheduledIO(conn.fileno())
            opened.append((conn, sio))
            gather.spawn(("echo", len(opened)), echo(conn, sio))
        return connections

    async def connect_and_check(seed):
        sock = socket.socket()
        sock.setblocking(False)
        sio = m.ScheduledIO(sock.fileno())
        opened.append((sock, sio))
        try:
            sock.connect(listener.getsockname())
        except BlockingIOError:
            sock_err = None
            while True:  # connected once writable
                sio.clear_w()
                waiter = sio._arm_w()
                if waiter is not None:
                    await waiter
                sock_err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if sock_err == 0:
                    break
                raise OSError(sock_err, "connect failed")
        gather.spawn(("send", seed), send_messages(sock, sio, seed, count))
        return await check_messages(sock, sio, seed, count)

    try:
        gather.spawn("serve", serve())
        for seed in range(connections):
            gather.spawn(("client", seed), connect_and_check(seed))
        results = gather.wait(60)
    finally:
        for sock, sio in opened:
            sio.close()
            sock.close()
        lsio.close()
        listener.close()
    assert [results[("client", s)] for s in range(connections)] == [count] * connections
    echoed = sorted(v for k, v in results.items() if k[0] == "echo")
    expected = sorted(sum(HEADER.size + len(payload(seed, s)) for s in range(count))
                      for seed in range(connections))
    assert echoed == expected


def test_timed_read_expires_and_the_descriptor_stays_usable(rt, loop):
    a, b = socketpair()
    sio = m.ScheduledIO(a.fileno())
    try:
        async def reader():
            try:
                await recv(a, sio, 10, timeout=20_000)
            except Timeout:
                pass
            else:
                raise AssertionError("read did not time out")
            b.send(b"late")
            first = await recv(a, sio, 10, timeout=5_000_000)  # data before the timeout
            b.send(b"again")
            return first, await recv(a, sio, 10)

        assert spawn(rt, reader()) == (b"late", b"again")
    finally:
        sio.close()
        a.close()
        b.close()


def spawn(rt, coro, timeout=30):
    gather = Gather(rt)
    gather.spawn("result", coro)
    return gather.wait(timeout)["result"]


@pytest.mark.parametrize("hang_up", ["close", "shutdown"])
def test_peer_hang_up_wakes_the_reader_with_end_of_stream(rt, loop, hang_up):
    server = socket.create_server(("127.0.0.1", 0))
    peer = socket.create_connection(server.getsockname())
    conn, _ = server.accept()
    conn.setblocking(False)
    sio = m.ScheduledIO(conn.fileno())
    waiting = threading.Event()
    try:
        async def reader():
            sio.clear_r()
            waiter = sio._arm_r()
            assert waiter is not None
            waiting.set()
            await waiter
            data = await recv(conn, sio, 100)
            if hang_up == "shutdown":  # half-closed: our side still sends
                await send_all(conn, sio, b"bye")
            return data

        gather = Gather(rt)
        gather.spawn("r", reader())
        assert waiting.wait(10)
        time.sleep(0.01)
        if hang_up == "close":
            peer.close()
        else:
            peer.shutdown(socket.SHUT_WR)
        assert gather.wait()["r"] == b""
        if hang_up == "shutdown":
            assert peer.recv(10) == b"bye"
    finally:
        sio.close()
        conn.close()
        peer.close()
        server.close()


def test_close_wakes_a_coroutine_waiting_on_the_descriptor(rt, loop):
    a, b = socketpair()
    sio = m.ScheduledIO(a.fileno())
    waiting = threading.Event()
    try:
        async def waits():
            sio.consume_w()
            readers = sio._arm_r(), sio._arm_w()
            assert None not in readers
            waiting.set()
            await readers[0]
            await readers[1]
            return sio._arm_r(), sio._arm_w()

        gather = Gather(rt)
        gather.spawn("w", waits())
        assert waiting.wait(10)
        sio.close()
        assert gather.wait()["w"] == (None, None)
    finally:
        a.close()
        b.close()


def test_many_coroutines_waiting_on_many_descriptors(rt, loop):
    """Ping-pong on 40 socket pairs at once: each round trip needs one
    readiness delivery per side, all dispatched to waiting coroutines."""
    pairs, rounds = 40, 100
    gather = Gather(rt)
    opened = []

    async def pinger(sock, sio):
        for i in range(rounds):
            await send_all(sock, sio, struct.pack("!I", i))
            assert struct.unpack("!I", await recv_exactly(sock, sio, 4))[0] == i + 1
        return rounds

    async def ponger(sock, sio):
        for _ in range(rounds):
            (i,) = struct.unpack("!I", await recv_exactly(sock, sio, 4))
            await send_all(sock, sio, struct.pack("!I", i + 1))
        return rounds

    try:
        for k in range(pairs):
            a, b = socketpair()
            sa, sb = m.ScheduledIO(a.fileno()), m.ScheduledIO(b.fileno())
            opened += [(a, sa), (b, sb)]
            gather.spawn(("ping", k), pinger(a, sa))
            gather.spawn(("pong", k), ponger(b, sb))
        results = gather.wait(60)
    finally:
        for sock, sio in opened:
            sio.close()
            sock.close()
    assert set(results.values()) == {rounds} and len(results) == 2 * pairs
