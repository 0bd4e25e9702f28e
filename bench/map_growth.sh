#!/usr/bin/env bash
# Builds and runs bench/native/map_growth.cc: the runtime's concurrent map
# under growth against liburcu's self-resizing table and a table that never
# grows, in one run. Usage: bench/map_growth.sh [threads] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-.venv/bin/python}"
CONFIG="$("$PY" -c 'import sysconfig, os; print(os.path.join(sysconfig.get_config_var("BINDIR"), "python" + sysconfig.get_config_var("LDVERSION") + "-config"))')"
out="build/bench/map_growth"
mkdir -p "$(dirname "$out")"
# The map's growth code detaches from the interpreter when attached; here no
# interpreter runs, but the symbols come from libpython.
g++ -std=c++20 -O2 -Wall -Wextra -Isrc $("$CONFIG" --includes) \
  bench/native/map_growth.cc src/sync/rcu.cc src/sync/table_growth.cc \
  -o "$out" $("$CONFIG" --ldflags --embed) $(pkg-config --libs liburcu-bp liburcu-cds) -pthread
"$out" "$@"
