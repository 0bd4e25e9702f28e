#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and runs every test: the native unit
# tests (normal and ThreadSanitizer builds), the pytest suite against the
# installed module, then the same suite against an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh

# Native unit tests first (plain and ThreadSanitizer builds) ...
timeout 1200 tests/native/run.sh

# ... then the pytest suite. Each test has a time limit (pyproject.toml), a
# hang dumps every thread's traceback, and the whole run is bounded too.
export PYTHONFAULTHANDLER=1
timeout --signal=TERM 2400 .venv/bin/python -m pytest -q -p no:cacheprovider tests

# ... and the same suite once more against an AddressSanitizer +
# UndefinedBehaviorSanitizer build of the module.
tools/sanitize.sh
