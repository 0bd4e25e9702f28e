"""asyncio coroutines run from velmora code: results and exceptions come
back unchanged, every call runs on the one asyncio thread, cancellation
reaches the asyncio task, the loop ends with the run, and a real asyncio
service serves 100 velmora tasks at once."""

import asyncio
import threading

import pytest

import velmora


@pytest.mark.velmora
async def test_results_and_exceptions_arrive_unchanged():
    error = ValueError("from asyncio")

    async def ok(x):
        await asyncio.sleep(0.001)
        return x * 2

    async def bad():
        await asyncio.sleep(0.001)
        raise error

    assert await velmora.aio.run(ok(21)) == 42
    with pytest.raises(ValueError) as info:
        await velmora.aio.run(bad())
    assert info.value is error


def test_every_call_runs_on_the_one_asyncio_thread_and_the_loop_ends_with_the_run():
    async def where():
        await asyncio.sleep(0)
        return threading.get_ident(), id(asyncio.get_running_loop())

    async def main():
        seen = await velmora.gather(*[velmora.aio.run(where()) for _ in range(50)])
        return set(seen)

    first = velmora.run(main())
    assert len(first) == 1
    (ident, _loop_id), = first
    assert ident != threading.get_ident()
    assert not any(t.name == "velmora-asyncio" for t in threading.enumerate())
    second = velmora.run(main())
    assert len(second) == 1 and second != first  # a new loop for the new run


@pytest.mark.velmora
async def test_cancelling_the_velmora_task_cancels_the_asyncio_task():
    seen = threading.Event()
    started = threading.Event()

    async def slow():
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen.set()
            raise

    task = velmora.spawn(velmora.aio.run(slow()))
    assert await velmora.to_thread(started.wait, 10)
    task.cancel()
    with pytest.raises(velmora.CancelledError):
        await task
    assert await velmora.to_thread(seen.wait, 10)


@pytest.mark.velmora
async def test_a_non_coroutine_is_refused():
    with pytest.raises(TypeError, match="velmora.aio.run\\(\\) needs a coroutine, not int"):
        await velmora.aio.run(5)


@pytest.mark.velmora
async def test_an_asyncio_server_serves_100_velmora_tasks_at_once():
    async def handle(reader, writer):
        while data := await reader.read(100):
            writer.write(data.upper())
            await writer.drain()
        writer.close()
        await writer.wait_closed()

    async def start():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        return server, server.sockets[0].getsockname()[1]

    async def stop(server):
        server.close()
        await server.wait_closed()

    async def client(port, i):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            msg = f"client {i}".encode()
            writer.write(msg)
            await writer.drain()
            return await reader.readexactly(len(msg))
        finally:
            writer.close()
            await writer.wait_closed()

    server, port = await velmora.aio.run(start())
    try:
        replies = await velmora.gather(*[velmora.aio.run(client(port, i))
                                         for i in range(100)])
    finally:
        await velmora.aio.run(stop(server))
    assert replies == [f"CLIENT {i}".encode() for i in range(100)]
