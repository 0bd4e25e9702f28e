#!/usr/bin/env bash
# Prints the path of a free-threaded CPython >= 3.13 (built with
# --disable-gil), building one into a cache when the machine has none.
#
#   tools/free_threaded_python.sh          a plain free-threaded interpreter
#   tools/free_threaded_python.sh --tsan   one configured --with-thread-sanitizer
#   tools/free_threaded_python.sh --find   only look; exit 1 when none is found
#
# The build uses Debian's source of CPython 3.13 from the trixie suite,
# fetched through a deb-src line only: no binary package of another suite is
# ever installed (that would upgrade the C library). The build dependencies
# come from the machine's own suite. The result lives in
# ${VELMORA_CACHE:-~/.cache/velmora}/cpython-<version>-<flavour>, outside the
# work tree; a marker file written after `make install` succeeded and the new
# interpreter ran says the cache is complete: a half-built one is never used,
# it is removed and built again.
# Progress goes to stderr; stdout carries only the interpreter's path.
set -euo pipefail

flavour=ft
find_only=0
case "${1:-}" in
  --tsan) flavour=ft-tsan ;;
  --find) find_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--tsan|--find]" >&2; exit 2 ;;
esac

VERSION=3.13.5
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache="${VELMORA_CACHE:-$home/.cache/velmora}"
prefix="$cache/cpython-$VERSION-$flavour"

is_free_threaded() {
  "$1" -c 'import sys, sysconfig
sys.exit(0 if sys.version_info >= (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED") else 1)' \
    >/dev/null 2>&1
}

if [ "$flavour" = ft ]; then
  # An interpreter the machine already has comes first.
  candidates=(python3.15t python3.14t python3.13t)
  for dir in "${PYENV_ROOT:-$home/.pyenv}"/versions/3.1[3-9]*t /root/.pyenv/versions/3.1[3-9]*t; do
    for exe in "$dir"/bin/python3.1[3-9]t; do
      [ -x "$exe" ] && candidates+=("$exe")
    done
  done
  for c in "${candidates[@]}"; do
    if command -v "$c" >/dev/null 2>&1 && is_free_threaded "$(command -v "$c")"; then
      command -v "$c"
      exit 0
    fi
  done
fi

exe="$prefix/bin/python3.13t"
marker="$prefix/.velmora-complete"
if [ -f "$marker" ] && [ -x "$exe" ] && is_free_threaded "$exe"; then
  echo "$exe"
  exit 0
fi
[ "$find_only" = 1 ] && exit 1

SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
log() { echo "free-threaded python: $*" >&2; }

# 1. Debian's source package, through a deb-src line for trixie.
src_list=/etc/apt/sources.list.d/velmora-trixie-src.sources
if [ ! -f "$src_list" ]; then
  log "adding a deb-src (source only) line for Debian trixie"
  $SUDO tee "$src_list" >/dev/null <<'EOF'
# Source packages only: velmora builds a free-threaded CPython from Debian's
# python3.13 source. Never add a binary "deb" line for this suite here.
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -qq >&2
fi

build_deps=(build-essential dpkg-dev xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev
            liblzma-dev libsqlite3-dev libreadline-dev uuid-dev libgdbm-dev)
missing=()
for p in "${build_deps[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing build dependencies: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2
fi

mkdir -p "$cache/src"
tarball="$cache/src/python3.13_$VERSION.orig.tar.xz"
if [ ! -f "$tarball" ]; then
  log "downloading Debian's python3.13 source"
  dl="$(mktemp -d "$cache/src/download.XXXXXX")"
  # Only the upstream tarball is needed; apt checks it against the signed index.
  (cd "$dl" && apt-get source --download-only python3.13 >&2)
  found=("$dl"/python3.13_3.13.*.orig.tar.xz)
  [ -f "${found[0]}" ] || { log "no orig tarball in $(ls "$dl")"; exit 1; }
  case "${found[0]}" in
    *"_$VERSION.orig.tar.xz") ;;
    *) log "trixie now ships ${found[0]##*/}; update VERSION in $0"; exit 1 ;;
  esac
  mv "${found[0]}" "$tarball"
  rm -rf "$dl"
fi

# 2. Build and install; the marker comes last.
work="$(mktemp -d "$cache/build-$flavour.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
tar -C "$work" -xf "$tarball"
cd "$work/Python-$VERSION"

configure_flags=(--disable-gil --with-ensurepip=install "--prefix=$prefix")
if [ "$flavour" = ft-tsan ]; then
  configure_flags+=(--with-thread-sanitizer)
fi
log "configure ${configure_flags[*]}"
./configure -q "${configure_flags[@]}" >&2
log "make (about 15-20 minutes on two cores)"
jobs="$(nproc 2>/dev/null || echo 2)"
make -s -j"$jobs" >"$work/make.log" 2>&1 || { tail -50 "$work/make.log" >&2; exit 1; }
# Byte-compile the library in one process: a pool of forked workers can hang
# under ThreadSanitizer.
make -s install COMPILEALL_OPTS=-j1 >"$work/install.log" 2>&1 ||
  { tail -50 "$work/install.log" >&2; exit 1; }

"$exe" -c 'import ssl, sqlite3, ctypes, zlib, lzma, bz2, readline' >&2
is_free_threaded "$exe" || { log "$exe is not free-threaded"; exit 1; }
touch "$marker"
log "installed $exe"
echo "$exe"
