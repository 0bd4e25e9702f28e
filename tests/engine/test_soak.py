"""A short soak run (tools/soak.py) in a subprocess: the randomized mix of
waits, timeouts, aborts, callbacks, blocking calls and socket I/O with its
invariants checked throughout."""

import pathlib
import random
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_short_soak():
    seed = random.randrange(1 << 32)
    proc = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "soak.py"), "--seconds", "15",
         "--seed", str(seed), "--stall", "45"],
        capture_output=True, text=True, timeout=110)
    assert proc.returncode == 0, f"seed {seed}\n{proc.stdout}{proc.stderr}"
    assert f"soak: passed (seed {seed})" in proc.stdout
