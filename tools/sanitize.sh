#!/usr/bin/env bash
# Builds the module with AddressSanitizer + UndefinedBehaviorSanitizer into a
# virtualenv of its own (.venv-asan) and runs the whole pytest suite against
# it, with the sanitizer runtimes preloaded into the interpreter (leak
# detection off: the interpreter itself keeps memory until exit).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh >/dev/null
PY_BASE="$(.venv/bin/python -c 'import sys; print(sys._base_executable)')"
if [ ! -x .venv-asan/bin/python ]; then
  "$PY_BASE" -m venv .venv-asan
fi
.venv-asan/bin/python -m pip install -q --upgrade pip
.venv-asan/bin/python -m pip install -q scikit-build-core cmake ninja pytest pytest-timeout
.venv-asan/bin/python -m pip install -q --no-build-isolation \
  -C cmake.define.VELMORA_SANITIZE=ON -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo .

ASAN_LIB="$(gcc -print-file-name=libasan.so)"
UBSAN_LIB="$(gcc -print-file-name=libubsan.so)"
export LD_PRELOAD="$ASAN_LIB $UBSAN_LIB"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export PYTHONFAULTHANDLER=1
timeout 2400 .venv-asan/bin/python -m pytest -q -p no:cacheprovider tests "$@"
