#!/usr/bin/env bash
# Sets up a machine for velmora: Debian packages, a virtualenv in .venv on a
# default (GIL) build of CPython 3.13+, and the package itself with its test
# tools. With --free-threaded, also a virtualenv in .venv-ft on a free-threaded
# CPython (found on the machine, or built once into a cache by
# tools/free_threaded_python.sh). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

with_ft=0
case "${1:-}" in
  --free-threaded) with_ft=1 ;;
  "") ;;
  *) echo "usage: $0 [--free-threaded]" >&2; exit 2 ;;
esac

APT_PACKAGES=(build-essential cmake pkg-config liburcu-dev libxenium-dev libgtest-dev libgmock-dev curl wrk openssl)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Prints the first CPython 3.13+ with the GIL compiled in.
find_default_python() {
  local candidates=()
  for v in 3.15 3.14 3.13; do
    candidates+=("python$v")
  done
  local home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
  for dir in "${PYENV_ROOT:-$home/.pyenv}"/versions/3.1[3-9]* /root/.pyenv/versions/3.1[3-9]*; do
    [ -x "$dir/bin/python3" ] && candidates+=("$dir/bin/python3")
  done
  for c in "${candidates[@]}"; do
    if command -v "$c" >/dev/null 2>&1 &&
       "$c" -c 'import sys, sysconfig
sys.exit(0 if sys.version_info >= (3, 13) and not sysconfig.get_config_var("Py_GIL_DISABLED") else 1)' 2>/dev/null; then
      command -v "$c"
      return 0
    fi
  done
  return 1
}

# setup_venv DIR INTERPRETER: (re)creates DIR when it does not run, then
# installs the build and test tools and the package.
setup_venv() {
  local dir="$1" py="$2"
  if ! "$dir/bin/python" -c 'pass' 2>/dev/null; then
    echo "using $py for $dir"
    rm -rf "$dir"
    "$py" -m venv "$dir"
  fi
  "$dir/bin/python" -m pip install -q --upgrade pip
  "$dir/bin/python" -m pip install -q scikit-build-core cmake ninja pytest pytest-timeout
  "$dir/bin/python" -m pip install -q --no-build-isolation .
}

if .venv/bin/python -c 'import sysconfig
raise SystemExit(1 if sysconfig.get_config_var("Py_GIL_DISABLED") else 0)' 2>/dev/null; then
  default_py=unused
else
  default_py="$(find_default_python)" || { echo "velmora needs a CPython 3.13 or newer (default build)" >&2; exit 1; }
  # A .venv from before on a free-threaded interpreter is made again.
  rm -rf .venv
fi
setup_venv .venv "$default_py"

if [ "$with_ft" = 1 ]; then
  ft_py="$(tools/free_threaded_python.sh)"
  setup_venv .venv-ft "$ft_py"
fi
