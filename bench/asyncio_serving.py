"""Serving on asyncio for the peer servers (echo_servers.py,
http_hello_asyncio.py): each loop's two server forms, announced the way the
load benchmarks wait for."""

import asyncio


def loop_factory(name):
    """asyncio's default event loop, or uvloop's."""
    if name == "uvloop":
        import uvloop

        return uvloop.new_event_loop
    return asyncio.new_event_loop


def serve(host, port, loop, api, protocol, handle, context=None):
    """Serves until terminated on the loop named `loop`: `protocol` (an
    asyncio.Protocol class) when `api` is "protocol", else `handle` on
    asyncio streams; over TLS with `context` (a server SSLContext). Prints
    "listening on HOST:PORT" once it accepts connections."""

    async def main():
        # A load client that ends its run resets connections: a reset that
        # reaches a stream's pending read after its handler is gone is logged
        # as a future's "exception was never retrieved". It is expected, not
        # a server failure; anything else is reported as usual.
        running = asyncio.get_running_loop()

        def on_error(loop, context):
            if not isinstance(context.get("exception"), ConnectionError):
                loop.default_exception_handler(context)

        running.set_exception_handler(on_error)
        if api == "protocol":
            server = await asyncio.get_running_loop().create_server(
                protocol, host, port, backlog=1024, ssl=context)
        else:
            server = await asyncio.start_server(handle, host, port, backlog=1024, ssl=context)
        h, p = server.sockets[0].getsockname()[:2]
        print(f"listening on {h}:{p}", flush=True)
        async with server:
            await server.serve_forever()

    with asyncio.Runner(loop_factory=loop_factory(loop)) as runner:
        runner.run(main())
