#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh) and runs an example end to end: the
# echo server with fifty clients, checking every reply. It runs on a
# free-threaded interpreter when the machine has one or one was built into the
# cache (tools/test.sh builds it); otherwise on the default build, opted in.
set -euo pipefail
cd "$(dirname "$0")/.."
if tools/free_threaded_python.sh --find >/dev/null; then
  tools/bootstrap.sh --free-threaded
  py=.venv-ft/bin/python
else
  tools/bootstrap.sh
  py=.venv/bin/python
fi
if "$py" -c 'import sys; sys.exit(0 if sys._is_gil_enabled() else 1)'; then
  echo "note: this interpreter has the GIL enabled; the example opts in with VELMORA_ALLOW_GIL=1" >&2
  export VELMORA_ALLOW_GIL=1
fi
exec "$py" examples/echo_server.py --demo "$@"
