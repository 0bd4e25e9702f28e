#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh, with a free-threaded interpreter that
# is built once into a cache when the machine has none) and runs every test:
#   1. the native unit tests (plain and ThreadSanitizer builds);
#   2. the pytest suite on the free-threaded interpreter (.venv-ft), as users
#      run it: no opt-in, the GIL must stay disabled for the whole run;
#   3. the pytest suite on the default (GIL) build (.venv), opted in;
#   4. the pytest suite against an AddressSanitizer + UndefinedBehaviorSanitizer
#      build of the module on the default build;
#   5. the race detector (tools/tsan.sh): the stress-heavy tests and a short
#      soak on a free-threaded interpreter built with ThreadSanitizer (built
#      once into the same cache; about 20 minutes on two cores).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh --free-threaded

timeout 1200 tests/native/run.sh

# Each test has a time limit (pyproject.toml), a hang dumps every thread's
# traceback, and each whole run is bounded too.
export PYTHONFAULTHANDLER=1
echo "=== pytest, free-threaded build: $(.venv-ft/bin/python -VV)"
timeout --signal=TERM 2400 .venv-ft/bin/python -m pytest -q -p no:cacheprovider tests
echo "=== pytest, default build: $(.venv/bin/python -VV)"
timeout --signal=TERM 2400 .venv/bin/python -m pytest -q -p no:cacheprovider tests

echo "=== pytest, default build, ASan + UBSan"
tools/sanitize.sh

echo "=== race detector: free-threaded build with ThreadSanitizer"
tools/tsan.sh
