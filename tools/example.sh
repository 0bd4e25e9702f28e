#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and runs an example end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
exec .venv/bin/python examples/hello_native.py "$@"
