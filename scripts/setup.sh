#!/bin/sh
# Installs what the build, the tests and the local test peers need, from Debian's
# packages. Safe to run again: it installs only what is missing.
set -eu

PACKAGES="
  build-essential cmake pkg-config git
  libboost1.81-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libpugixml-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libbrotli-dev
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev dpkg-dev mandoc
  openssl ca-certificates python3
  microsocks dante-server tinyproxy
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "setup: installing:$missing"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi
