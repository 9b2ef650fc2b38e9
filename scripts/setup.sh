#!/bin/sh
# Installs what the build, the tests and the local test peers need: from Debian's packages
# on Debian, from FreeBSD's (pkg) on FreeBSD, and the Python peers from PyPI with pip. On
# Debian also Zig's toolchain, from PyPI too, into .tools/ of this checkout (the FreeBSD cross
# build, scripts/build-freebsd.sh). Safe to run again: it installs only what is missing.
set -eu

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

setup_debian() {
  PACKAGES="
    build-essential cmake pkg-config git
    libboost1.81-dev libssl-dev zlib1g-dev
    nlohmann-json3-dev libpugixml-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libbrotli-dev
    clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev dpkg-dev mandoc clang-format-16
    openssl ca-certificates python3 python3-venv python3-pip xz-utils
    microsocks dante-server tinyproxy
    golang-go
    librust-libc-dev golang-golang-x-sys-dev
    prometheus-node-exporter collectd-core valgrind
    libsnappy-dev prometheus victoria-metrics
  "
  missing=""
  for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  if [ -n "$missing" ]; then
    echo "setup: installing:$missing"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
  fi
}

# Zig's toolchain carries FreeBSD's libc headers and link stubs and builds LLVM's C++ library
# for the target: the FreeBSD cross compiler. A version of its own, in this checkout only, so
# no other tool on the machine meets it; pinned, because a newer Zig may change the target's
# headers under the build.
ZIG_VERSION=0.15.2
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
setup_zig() {
  dir="$ROOT/.tools/zig"
  if [ -x "$dir/ziglang/zig" ] && [ "$("$dir/ziglang/zig" version)" = "$ZIG_VERSION" ]; then
    return
  fi
  echo "setup: installing Zig $ZIG_VERSION into $dir"
  rm -rf "$dir"
  # --target installs the package's files into that folder alone: no environment changes.
  python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-warn-script-location \
    --target "$dir" "ziglang==$ZIG_VERSION"
}

# The base system brings clang with libc++, OpenSSL, zlib, libkvm and mandoc.
setup_freebsd() {
  PACKAGES="
    cmake git pkgconf
    boost-libs nlohmann-json pugixml ca_root_nss
    googletest benchmark cpp-httplib brotli
    python3
    microsocks dante tinyproxy
    go
    snappy prometheus victoria-metrics
  "
  missing=""
  for p in $PACKAGES; do
    if ! pkg info -e "$p"; then
      missing="$missing $p"
    fi
  done
  if [ -n "$missing" ]; then
    echo "setup: installing:$missing"
    # shellcheck disable=SC2086
    $SUDO env ASSUME_ALWAYS_YES=yes pkg install -y $missing
  fi
}

# The AWS tests' peers from PyPI: moto's server and boto3 (botocore's signer is the reference
# for our own). They are installed for the python3 the tests use, the first on the PATH (the
# one the build finds); where that one refuses packages (an externally managed system
# Python, or no pip), into the project's .venv, whose interpreter the build then takes.
setup_python_peers() {
  root="$(cd "$(dirname "$0")/.." && pwd)"
  have='import moto.server, boto3, botocore'
  if python3 -c "$have" 2>/dev/null ||
    { [ -x "$root/.venv/bin/python3" ] && "$root/.venv/bin/python3" -c "$have" 2>/dev/null; }; then
    return
  fi
  echo "setup: installing moto[server] and boto3 for $(command -v python3)"
  if python3 -m pip install -q 'moto[server]' boto3 && python3 -c "$have"; then
    return
  fi
  echo "setup: that python3 takes no packages; installing them into $root/.venv"
  python3 -m venv "$root/.venv"
  "$root/.venv/bin/python3" -m pip install -q 'moto[server]' boto3
}

case "$(uname -s)" in
  FreeBSD) setup_freebsd ;;
  Linux) setup_debian; setup_zig ;;
  *) echo "setup: no package list for $(uname -s)" >&2; exit 1 ;;
esac
setup_python_peers
