#!/usr/bin/env bash
# The race detector on the free-threaded interpreter: builds (once, cached
# like tools/free_threaded_python.sh) a free-threaded CPython configured
# --with-thread-sanitizer, builds the module with -fsanitize=thread into
# .venv-tsan, and runs the stress-heavy part of the suite and a short soak
# under it. Any ThreadSanitizer report fails the run; the only suppressions
# (tools/tsan-suppressions.txt) are for reports inside CPython itself.
#   tools/tsan.sh [--soak SECONDS] [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

soak_seconds=30
if [ "${1:-}" = --soak ]; then
  soak_seconds="$2"
  shift 2
fi

tools/bootstrap.sh >/dev/null
tsan_py="$(tools/free_threaded_python.sh --tsan)"
if ! .venv-tsan/bin/python -c pass 2>/dev/null; then
  rm -rf .venv-tsan
  "$tsan_py" -m venv .venv-tsan
fi
.venv-tsan/bin/python -m pip install -q scikit-build-core cmake ninja pytest pytest-timeout
.venv-tsan/bin/python -m pip install -q --no-build-isolation \
  -C cmake.define.VELMORA_TSAN=ON -C build-dir=build/tsan -C cmake.build-type=RelWithDebInfo .

report_dir="$(mktemp -d)"
trap 'rm -rf "$report_dir"' EXIT
# Each process writes its reports to a file of its own (log_path), so reports
# from subprocesses that tests start are counted too.
export TSAN_OPTIONS="log_path=$report_dir/tsan suppressions=$PWD/tools/tsan-suppressions.txt second_deadlock_stack=1 history_size=4"
export PYTHONFAULTHANDLER=1
# Tests that cap the address space skip themselves: the detector reserves more.
export VELMORA_SANITIZED=thread

status=0
# The detector slows Python down tens of times, and stress tests whose
# coroutines keep failing their awaits at once far more (one takes 45 s here
# alone): every hang limit is raised, in the same order as pyproject.toml's.
timeout --signal=TERM 2400 .venv-tsan/bin/python -m pytest -q -p no:cacheprovider \
  --timeout 600 -o faulthandler_timeout=590 -o velmora_timeout=300 \
  tests/engine/test_wait_stress.py tests/engine/test_scheduler.py tests/engine/test_blocking.py \
  tests/engine/test_scheduled_io.py tests/engine/test_loop_thread.py \
  tests/engine/test_io_e2e.py tests/engine/test_event.py tests/engine/test_waiter.py \
  tests/engine/test_timers.py tests/package/test_run.py tests/package/test_tasks.py \
  tests/package/test_cancellation.py tests/package/test_time.py tests/package/test_groups.py \
  tests/package/test_sync.py tests/package/test_to_thread.py tests/package/test_net.py \
  tests/package/test_cancel_scopes.py tests/package/test_metrics.py \
  tests/package/test_from_thread.py tests/package/test_net_udp.py \
  tests/package/test_introspection.py \
  "$@" || status=$?
timeout --signal=TERM $((soak_seconds + 300)) .venv-tsan/bin/python tools/soak.py \
  --seconds "$soak_seconds" --stall 120 || status=$?

reports=$(cat "$report_dir"/tsan.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
if [ "$reports" != 0 ]; then
  cat "$report_dir"/tsan.*
  echo "=== ThreadSanitizer: $reports report(s)" >&2
  status=1
else
  echo "=== ThreadSanitizer: no reports"
fi
exit "$status"
