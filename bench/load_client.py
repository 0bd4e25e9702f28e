"""What the load clients (load_echo.py, load_http.py) share: a connection
that counts its round trips and records why it stopped early, and running a
client on uvloop (when installed) against the loopback interface only."""

import argparse
import asyncio
import json

LOOPBACK = ("127.0.0.1", "localhost", "::1")


class CountingConnection(asyncio.Protocol):
    """One connection of a load client. `count` is what the subclass has
    completed (`unit`, for messages); `finished` is set once it stops, and
    `errors` (shared by the client's connections) gets the reason when it
    stops early."""

    unit = "round trips"

    def __init__(self, errors):
        self.errors = errors
        self.count = 0
        self.finished = asyncio.get_running_loop().create_future()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def connection_lost(self, exc):
        if not self.finished.done():
            self._finish(f"connection closed by the server after {self.count} {self.unit}"
                         f" ({exc!r})")

    def _finish(self, error):
        if error is not None:
            self.errors.append(error)
        if not self.finished.done():
            self.finished.set_result(None)
        self.transport.close()


def client_parser():
    """An argument parser with the options every load client takes."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    return parser


def run_client(parser, run):
    """Parses the arguments (`--host` must be a loopback address), runs
    `run(args)` on uvloop when it is installed and prints its result as one
    JSON line."""
    args = parser.parse_args()
    if args.host not in LOOPBACK:
        parser.error("this load client only targets the loopback interface")
    try:
        import uvloop
        factory = uvloop.new_event_loop
    except ImportError:
        factory = asyncio.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        print(json.dumps(runner.run(run(args))), flush=True)
