#!/bin/sh
# source-deps.sh DIR: unpacks into DIR the sources of the libraries that must be compiled with
# the build's own C++ library (a libc++ build cannot link Debian's libstdc++-built ones), and
# prints the CMake arguments that use them:
#   GoogleTest   from the googletest package (/usr/src/googletest);
#   cpp-httplib  (tests) and pugixml (the AWS answers) from Debian's source packages of the
#                installed versions, fetched with apt-get.
# The source packages come from wherever this machine's binary packages come from
# (scripts/apt-source.sh), so no address is written here.
set -eu

dir="$1"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

# spec BINARY: the source package of the installed BINARY package, as NAME=VERSION.
spec() {
  dpkg-query -W -f='${source:Package}=${source:Version}' "$1"
}

httplib="$(spec libcpp-httplib-dev)"
pugixml="$(spec libpugixml-dev)"
"$(dirname "$0")/apt-source.sh" "$dir" "$httplib" "$pugixml"
echo "-DHUX_GTEST_SOURCE_DIR=/usr/src/googletest" \
  "-DHUX_HTTPLIB_SOURCE_DIR=$dir/${httplib%%=*}-${httplib#*=}" \
  "-DHUX_PUGIXML_SOURCE_DIR=$dir/${pugixml%%=*}-${pugixml#*=}"
