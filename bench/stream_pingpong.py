"""A 64-byte ping-pong between two velmora.net streams over a socket pair,
at threads=1: every receive waits for readiness, so each round trip runs the
whole wait path twice (arm, wake, read, send).

Made for counting instructions, which no other load on the machine changes:

    valgrind --tool=callgrind python bench/stream_pingpong.py 0
    valgrind --tool=callgrind python bench/stream_pingpong.py 5000

(instructions of the second minus the first) / 5000 = instructions per round
trip. Without valgrind it prints the round trips per second.
"""

import socket
import sys
import time

import velmora
from velmora import net

MESSAGE = b"x" * 64


async def main(round_trips: int) -> None:
    a, b = socket.socketpair()
    near, far = net.Stream(a), net.Stream(b)

    async def echo() -> None:
        while data := await far.recv(65536):
            await far.send_all(data)

    echoer = velmora.spawn(echo())
    start = time.perf_counter()
    for _ in range(round_trips):
        await near.send_all(MESSAGE)
        await near.recv(65536)
    elapsed = time.perf_counter() - start
    near.close()
    await echoer
    far.close()
    if round_trips:
        print(f"{round_trips / elapsed:,.0f} round trips/s")


if __name__ == "__main__":
    velmora.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000), threads=1)
