#!/bin/sh
# source-deps.sh DIR: unpacks the sources of the test libraries that must be compiled with the
# build's own C++ library (libc++ builds cannot link Debian's libstdc++-built ones) into DIR,
# and prints the CMake arguments that use them. GoogleTest comes from the googletest package
# (/usr/src/googletest); cpp-httplib from Debian's source package of the installed version,
# fetched with apt-get through a private source list, so the machine's apt set-up is untouched.
set -eu
dir="$1"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

version="$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)"
httplib="$dir/cpp-httplib-$version"
if [ ! -f "$httplib/httplib.h" ]; then
  apt="$dir/apt"
  mkdir -p "$apt/lists/partial" "$apt/parts" "$apt/src"
  cat >"$apt/parts/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  set -- -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts" \
    -o Dir::State::Lists="$apt/lists" -o APT::Sandbox::User=root
  apt-get "$@" update -qq >&2
  (cd "$apt/src" && apt-get "$@" source -qq "cpp-httplib=$version" >&2)
  rm -rf "$httplib"
  mv "$apt/src"/cpp-httplib-*/ "$httplib"
  rm -rf "$apt"
fi
echo "-DHUX_GTEST_SOURCE_DIR=/usr/src/googletest -DHUX_HTTPLIB_SOURCE_DIR=$httplib"
