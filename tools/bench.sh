#!/usr/bin/env bash
# Sets everything up (see bootstrap.sh, plus the baselines' uvloop and the
# chart's matplotlib) and runs every benchmark of the project against asyncio
# and uvloop in one run: writes bench/results/results.md, results.json and
# ratios.png. Arguments go to bench/run_all.py (e.g. --quick, --only http).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
if ! .venv/bin/python -c 'import uvloop, matplotlib' 2>/dev/null; then
  .venv/bin/python -m pip install -q uvloop matplotlib
fi
if .venv/bin/python -c 'import sys; sys.exit(0 if sys._is_gil_enabled() else 1)'; then
  echo "note: this interpreter has the GIL enabled; the benchmarks opt in with VELMORA_ALLOW_GIL=1" >&2
fi
export VELMORA_ALLOW_GIL=1
exec .venv/bin/python bench/run_all.py "$@"
