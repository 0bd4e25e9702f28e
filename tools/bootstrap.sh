#!/usr/bin/env bash
# Sets up a fresh machine for velmora: Debian packages, a Python 3.13+
# virtualenv in .venv (a free-threaded interpreter first when there is one),
# and the package itself with its test tools. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake pkg-config liburcu-dev libxenium-dev libgtest-dev libgmock-dev curl wrk)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
  local candidates=()
  # Free-threaded interpreters first, then any CPython 3.13 or newer.
  for v in 3.15t 3.14t 3.13t 3.15 3.14 3.13; do
    candidates+=("python$v")
  done
  local home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
  for dir in "${PYENV_ROOT:-$home/.pyenv}"/versions/3.1[3-9]* /root/.pyenv/versions/3.1[3-9]*; do
    [ -x "$dir/bin/python3" ] && candidates+=("$dir/bin/python3")
  done
  for c in "${candidates[@]}"; do
    if command -v "$c" >/dev/null 2>&1 &&
       "$c" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' 2>/dev/null; then
      command -v "$c"
      return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ]; then
  PY="$(find_python)" || { echo "velmora needs CPython 3.13 or newer" >&2; exit 1; }
  echo "using $PY"
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q scikit-build-core cmake ninja pytest pytest-timeout
.venv/bin/python -m pip install -q --no-build-isolation .
