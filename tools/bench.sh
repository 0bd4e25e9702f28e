#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh, plus the baselines' uvloop, the
# chart's matplotlib and valgrind for the instruction counts) and runs every
# benchmark of the project against asyncio and uvloop in one run: writes
# bench/results/results.md, results.json and ratios.png. Arguments go to
# bench/run_all.py (e.g. --quick, --only http).
#
# When the machine has a free-threaded CPython (tools/free_threaded_python.sh
# --find), velmora is installed into .venv-ft with it too and every benchmark
# runs on both interpreters in the same run: velmora on the free-threaded one
# with 1 and 2 worker threads, asyncio on both, uvloop on the default build
# (.venv), where its users run it. The results name the interpreter of each row.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
# valgrind counts the servers' instructions (bench/bench_instructions.py).
if ! command -v valgrind >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq valgrind >/dev/null
fi
if ! .venv/bin/python -c 'import uvloop, matplotlib' 2>/dev/null; then
  .venv/bin/python -m pip install -q uvloop matplotlib
fi
ft_args=()
if FT="$(tools/free_threaded_python.sh --find)"; then
  if [ ! -x .venv-ft/bin/python ]; then
    "$FT" -m venv .venv-ft
    .venv-ft/bin/python -m pip install -q scikit-build-core cmake ninja pytest pytest-timeout
  fi
  .venv-ft/bin/python -m pip install -q --no-build-isolation .
  ft_args=(--ft-python .venv-ft/bin/python)
  echo "free-threaded interpreter: $FT (.venv-ft)" >&2
else
  echo "note: no free-threaded interpreter found (tools/free_threaded_python.sh builds one);" \
       "measuring the default build only" >&2
fi
if .venv/bin/python -c 'import sys; sys.exit(0 if sys._is_gil_enabled() else 1)'; then
  echo "note: .venv's interpreter has the GIL enabled; its benchmarks opt in with VELMORA_ALLOW_GIL=1" >&2
fi
export VELMORA_ALLOW_GIL=1
exec .venv/bin/python bench/run_all.py "${ft_args[@]}" "$@"
