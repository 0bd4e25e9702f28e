"""TLS echo under many connections: bench_tcp_echo.py's servers and load
client over TLS, on one certificate made for the run (`openssl req`, an
ECDSA P-256 key, TLS 1.3 as every side negotiates by default). velmora's
server is examples/echo_server.py's handler on `net.listen(..., ssl=)`; the
asyncio and uvloop servers pass the same context as `ssl=` to their
streams and protocol servers. The handshakes happen before the timed part:
the rate is that of encrypted round trips. Usage:

    python bench/bench_tls_echo.py [--runs 5] [--connections 100] [--size 64]
                                   [--duration 3]
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import bench_tcp_echo  # noqa: E402
from harness import load_rows, print_load  # noqa: E402


def make_certificate(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-keyout", key,
                    "-out", cert, "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def measure(args):
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = make_certificate(tmp)
        args.server_extra = ["--tls", cert, key]
        args.client_extra = ["--tls", cert]
        return bench_tcp_echo.measure(args)


def parse_args(argv=None):
    args = bench_tcp_echo.parse_args(argv)
    if args.latency:
        raise SystemExit("bench_tls_echo.py measures throughput only")
    return args


def case(args):
    return bench_tcp_echo.case(args)


def collect(argv=None):
    """Result rows for bench/run_all.py: messages per second, with every run's value."""
    args = parse_args(argv)
    return load_rows("tls echo", case(args), "messages/s", measure(args))


def main():
    args = parse_args()
    print_load(f"tls echo, {case(args)} (median of {args.runs})", "messages/s", measure(args))


if __name__ == "__main__":
    main()
