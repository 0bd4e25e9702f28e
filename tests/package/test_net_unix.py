"""velmora.net over Unix domain sockets: listen_unix, connect_unix."""

import errno
import os
import socket
import stat

import pytest

import velmora
from velmora_testsupport import open_fds, serve, stop
from velmora import net


@pytest.fixture
def sock_path(tmp_path):
    return str(tmp_path / "s.sock")


def test_echo_with_many_clients_at_once(sock_path):
    """Many clients on one Unix listener, served concurrently: every reply
    matches its request, the types are the TCP ones, and closing the
    listener removes its socket file."""
    clients, messages = 64, 20

    async def client(i):
        async with await net.connect_unix(sock_path, timeout=10) as s:
            assert isinstance(s, net.Stream)
            for k in range(messages):
                line = f"{i}:{k};".encode()
                await s.send_all(line)
                got = b""
                while len(got) < len(line):
                    got += await s.recv(len(line) - len(got), timeout=10)
                assert got == line
        return i

    async def main():
        listener = await net.listen_unix(sock_path, backlog=clients)
        assert isinstance(listener, net.Listener)
        assert listener.address == sock_path
        assert stat.S_ISSOCK(os.lstat(sock_path).st_mode)
        server = velmora.spawn(serve(listener))
        async with velmora.timeout(60):
            done = await velmora.gather(*(client(i) for i in range(clients)))
        await stop(server, listener)
        return done

    assert velmora.run(main()) == list(range(clients))
    assert not os.path.exists(sock_path)


def _make_socket_file(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()  # the file stays


@pytest.mark.parametrize("make, replace, works", [
    (_make_socket_file, False, False),
    (_make_socket_file, True, True),
    (lambda p: open(p, "w").close(), False, False),
    (lambda p: open(p, "w").close(), True, False),
    (os.mkdir, True, False),
    (lambda p: os.symlink("/nonexistent-target", p), True, False),
])
def test_a_file_in_the_way(sock_path, make, replace, works):
    """A socket file is replaced only when asked; any other file never is."""
    make(sock_path)
    before = os.lstat(sock_path)

    async def main():
        listener = await net.listen_unix(sock_path, replace=replace)
        async with listener:
            async with await net.connect_unix(sock_path, timeout=5) as c:
                async with await listener.accept(timeout=5) as s:
                    await c.send_all(b"ok")
                    return await s.recv(10, timeout=5)

    async def refused():
        fds = open_fds()
        with pytest.raises(FileExistsError) as info:
            await main()
        assert open_fds() <= fds
        return info.value

    if works:
        assert velmora.run(main()) == b"ok"
    else:
        assert sock_path in str(velmora.run(refused()))
        after = os.lstat(sock_path)
        assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)


def test_close_leaves_a_file_that_took_the_path_since(sock_path):
    async def main():
        listener = await net.listen_unix(sock_path)
        os.unlink(sock_path)
        with open(sock_path, "w") as f:
            f.write("someone else's")
        listener.close()

    velmora.run(main())
    with open(sock_path) as f:
        assert f.read() == "someone else's"


@pytest.mark.parametrize("call", ["listen", "connect"])
def test_path_length_limit(tmp_path, call):
    """107 bytes fit (sun_path and its NUL); 108 get a clear error before
    anything is opened."""
    base = str(tmp_path) + "/"

    def path_of(length):
        return base + "x" * (length - len(base))

    async def main():
        fds = open_fds()
        for length in (108, 300):
            with pytest.raises(OSError) as info:
                if call == "listen":
                    await net.listen_unix(path_of(length))
                else:
                    await net.connect_unix(path_of(length))
            assert info.value.errno == errno.ENAMETOOLONG
            assert "too long" in str(info.value)
            assert not os.path.exists(path_of(length))
        assert open_fds() <= fds
        longest = path_of(107)
        listener = await net.listen_unix(longest)
        async with listener, await net.connect_unix(longest, timeout=5):
            pass
        assert listener.address == longest

    velmora.run(main())


@pytest.mark.parametrize("call, exc", [
    (lambda p: net.listen_unix(123), TypeError),
    (lambda p: net.listen_unix(""), ValueError),
    (lambda p: net.listen_unix(p + "\0x"), ValueError),
    (lambda p: net.listen_unix(p, replace=1), TypeError),
    (lambda p: net.connect_unix(None), TypeError),
    (lambda p: net.connect_unix(p), FileNotFoundError),
])
def test_bad_input_opens_nothing(sock_path, call, exc):
    async def main():
        fds = open_fds()
        with pytest.raises(exc):
            await call(sock_path)
        assert open_fds() <= fds
        assert not os.path.exists(sock_path)

    velmora.run(main())


def test_connect_to_a_socket_file_nobody_listens_on(sock_path):
    _make_socket_file(sock_path)

    async def main():
        with pytest.raises(ConnectionRefusedError):
            await net.connect_unix(sock_path, timeout=5)

    velmora.run(main())


def test_full_backlog_connects_wait_for_room_or_time_out(sock_path):
    """With the listener's backlog full, a connect times out if nobody
    accepts, and completes once the listener accepts; none is lost."""
    waiting = 16

    async def main():
        listener = await net.listen_unix(sock_path, backlog=0)
        async with listener:
            held = []
            # Fill the backlog (the kernel takes backlog + 1).
            while True:
                try:
                    held.append(await net.connect_unix(sock_path, timeout=0.05))
                except TimeoutError:
                    break
                assert len(held) < 10
            fds = open_fds()
            with pytest.raises(TimeoutError):
                await net.connect_unix(sock_path, timeout=0.1)
            assert open_fds() <= fds
            connects = [velmora.spawn(net.connect_unix(sock_path, timeout=30))
                        for _ in range(waiting)]
            await velmora.sleep(0.05)
            accepted = []
            while len(accepted) < len(held) + waiting:
                accepted.append(await listener.accept(timeout=30))
            streams = [await c for c in connects]
            # Every connection is a working pair.
            for s in held + streams:
                await s.send_all(b"!")
            for a in accepted:
                assert await a.recv(1, timeout=5) == b"!"
            for s in held + streams + accepted:
                s.close()
            return len(streams)

    assert velmora.run(main()) == waiting


def test_abstract_namespace_leaves_no_file(tmp_path):
    name = f"\0velmora-test-{os.getpid()}"

    async def main():
        async with await net.listen_unix(name) as listener:
            assert listener.address == name
            async with await net.connect_unix(name, timeout=5) as c:
                async with await listener.accept(timeout=5) as s:
                    await s.send_all(b"abstract")
                    return await c.recv(100, timeout=5)

    assert velmora.run(main()) == b"abstract"


def test_a_listener_from_an_earlier_run_is_refused(sock_path):
    async def first():
        return await net.listen_unix(sock_path)

    listener = velmora.run(first())

    async def second():
        with pytest.raises(RuntimeError, match="earlier velmora.run"):
            await listener.accept(timeout=1)
        listener.close()

    velmora.run(second())
    assert not os.path.exists(sock_path)
