#!/usr/bin/env bash
# Builds and runs the native unit tests twice: a plain optimised build and a
# ThreadSanitizer build. Exits non-zero on any build failure, test failure or
# TSan report.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$root"

jobs="$(nproc 2>/dev/null || echo 2)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

run_build() {
    local dir="$1"
    shift
    echo "=== configure $dir"
    cmake -S tests/native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" "${python[@]}" "$@" >/dev/null
    echo "=== build $dir"
    cmake --build "$dir" -j "$jobs"
    echo "=== test $dir"
    timeout 300 "$dir/velmora_native_tests" --gtest_brief=1
    if [ -x "$dir/velmora_map_tests" ]; then
        timeout 300 "$dir/velmora_map_tests" --gtest_brief=1
    fi
}

# The map tests link the interpreter the module is built for.
python=()
if [ -x .venv/bin/python ]; then
    python=("-DPython_EXECUTABLE=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')")
fi

run_build build/native
run_build build/native-tsan -DVELMORA_TSAN=ON

echo "=== native tests passed (plain and TSan)"
