#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and runs an example end to end: the
# echo server with fifty clients, checking every reply.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
if .venv/bin/python -c 'import sys; sys.exit(0 if sys._is_gil_enabled() else 1)'; then
  echo "note: this interpreter has the GIL enabled; the example opts in with VELMORA_ALLOW_GIL=1" >&2
  export VELMORA_ALLOW_GIL=1
fi
exec .venv/bin/python examples/echo_server.py --demo "$@"
