"""The HTTP/1.1 side of examples/http_hello.py, with no I/O in it: feed a
connection's bytes in as they arrive, send back what comes out. The asyncio
peers in bench/http_hello_asyncio.py use it too, so that every server in
that benchmark does the same work per request.
"""

BODY = b"Hello, world!\n"
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
CLOSE_RESPONSE = RESPONSE.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
MAX_HEADER = 64 * 1024


def wants_close(head: bytes) -> bool:
    lines = head.split(b"\r\n")
    version = lines[0].rsplit(b" ", 1)[-1]
    connection = b""
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"connection":
            connection = value.strip().lower()
    if version == b"HTTP/1.0":
        return connection != b"keep-alive"
    return connection == b"close"


def body_length(head: bytes) -> int:
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


class Requests:
    """One connection's requests. `feed(data)` takes the bytes received and
    returns (the answers to every request they complete, whether to close
    the connection after sending them). A partial request waits in the
    buffer for the next feed; a request's body is read and dropped."""

    def __init__(self) -> None:
        self.buffer = b""
        self.head: bytes | None = None  # a request whose body is still arriving
        self.skip = 0  # that body's bytes still to drop

    def feed(self, data: bytes) -> tuple[bytes, bool]:
        buffer = self.buffer + data if self.buffer else data
        answers = []
        while True:
            if self.head is None:
                end = buffer.find(b"\r\n\r\n")
                if end < 0:
                    if len(buffer) > MAX_HEADER:
                        return b"".join(answers) + BAD_REQUEST, True
                    break
                self.head, buffer = buffer[:end], buffer[end + 4:]
                try:
                    self.skip = body_length(self.head)
                except ValueError:
                    return b"".join(answers) + BAD_REQUEST, True
            if len(buffer) < self.skip:
                self.skip -= len(buffer)
                buffer = b""
                break
            buffer = buffer[self.skip:]
            head, self.head, self.skip = self.head, None, 0
            if wants_close(head):
                return b"".join(answers) + CLOSE_RESPONSE, True
            answers.append(RESPONSE)
        self.buffer = buffer
        return b"".join(answers), False
