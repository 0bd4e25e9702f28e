"""The examples, run end to end; the HTTP server under real clients."""

import importlib.util
import os
import re
import shutil
import socket
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from velmora_testsupport import http_hello

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
ENV = {**os.environ, "VELMORA_ALLOW_GIL": "1"}
# External clients run without the sanitizer runtimes a checked build preloads.
CLIENT_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def test_echo_server_demo():
    proc = subprocess.run([sys.executable, EXAMPLES / "echo_server.py", "--demo", "--clients",
                           "40", "--messages", "50"], capture_output=True, text=True,
                          timeout=60, env=ENV)
    assert proc.returncode == 0, proc.stderr
    assert "40 clients echoed 2000 messages" in proc.stdout
    assert "every reply matched" in proc.stdout


def test_parallel_cpu_reports_both_runs():
    proc = subprocess.run([sys.executable, EXAMPLES / "parallel_cpu.py"], capture_output=True,
                          text=True, timeout=120, env=ENV)
    assert proc.returncode == 0, proc.stderr
    counts = re.findall(r"threads=\d+: (\d+) primes", proc.stdout)
    assert counts and len(set(counts)) == 1  # same answer whatever the thread count


def _load_example(name):
    found = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


http_common = _load_example("http_common")
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
GET_CLOSE = b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"
POST = b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
OK, CLOSE, BAD = http_common.RESPONSE, http_common.CLOSE_RESPONSE, http_common.BAD_REQUEST


@pytest.mark.parametrize("chunks, replies", [
    ([GET], [(OK, False)]),
    ([GET[:3], GET[3:-2], GET[-2:]], [(b"", False), (b"", False), (OK, False)]),
    ([GET + GET + GET[:5], GET[5:]], [(OK + OK, False), (OK, False)]),
    ([POST[:-3], POST[-3:] + GET], [(b"", False), (OK + OK, False)]),  # the body is dropped
    ([POST[:-5], b"he", b"llo"], [(b"", False), (b"", False), (OK, False)]),
    ([GET + GET_CLOSE + GET], [(OK + CLOSE, True)]),  # nothing answered after the close
    ([b"GET / HTTP/1.0\r\n\r\n"], [(CLOSE, True)]),
    ([b"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"], [(OK, False)]),
    ([GET + b"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"], [(OK + BAD, True)]),
    ([b"GET /" + b"a" * (64 * 1024)], [(BAD, True)]),  # a head that never ends
], ids=["one", "split head", "pipelined", "body dropped", "body in pieces", "close",
        "http/1.0", "http/1.0 keep-alive", "bad length", "head too long"])
def test_http_requests_answer_each_complete_request(chunks, replies):
    requests = http_common.Requests()
    assert [requests.feed(chunk) for chunk in chunks] == replies


@pytest.fixture
def http_server():
    with http_hello() as (host, port):
        yield f"http://{host}:{port}/"


def test_http_hello_answers_pipelined_requests_and_closes_when_asked(http_server):
    host, port = re.match(r"http://([\d.]+):(\d+)/", http_server).groups()
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(POST[:-2])
        s.sendall(POST[-2:] + GET + GET_CLOSE)
        got = b""
        while data := s.recv(65536):  # the server closes after the last answer
            got += data
    assert got == OK + OK + CLOSE


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_http_hello_with_concurrent_curl_clients(http_server):
    def fetch(i):
        # Three requests on one keep-alive connection per curl run.
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-w", "%{http_code} ",
                              http_server, http_server, http_server],
                             capture_output=True, text=True, timeout=30, env=CLIENT_ENV)
        return out.stdout

    with ThreadPoolExecutor(16) as pool:
        outputs = list(pool.map(fetch, range(64)))
    for out in outputs:
        assert out == "Hello, world!\n200 " * 3, out


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
def test_http_hello_under_wrk_load(http_server):
    out = subprocess.run(["wrk", "-t2", "-c64", "-d2s", "--timeout", "5s", http_server],
                         capture_output=True, text=True, timeout=60, env=CLIENT_ENV).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    assert requests > 100, out
    assert "Non-2xx" not in out, out
    assert "Socket errors" not in out, out


def test_monitor_prints_the_metrics_while_its_load_runs():
    proc = subprocess.run([sys.executable, EXAMPLES / "monitor.py", "--seconds", "2"],
                          capture_output=True, text=True, timeout=60, env=ENV)
    assert proc.returncode == 0, proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith("[")]
    assert len(lines) == 2, proc.stdout
    assert all("workers=" in line and "blocking=" in line for line in lines)
    assert proc.stdout.rstrip().endswith("done") and "Traceback" not in proc.stderr
