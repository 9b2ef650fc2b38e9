#!/bin/sh
# freebsd-deps.sh DIR: lays out in DIR what the FreeBSD 14 amd64 cross build needs beside Zig's
# FreeBSD libc (cmake/toolchains/zig-freebsd14.cmake, HUX_FREEBSD_DEPS=DIR):
#
#   include/   Debian's headers of the header-only and the portable libraries: Boost,
#              nlohmann-json, OpenSSL 3.0 (FreeBSD 14's base system has the same 3.0 line),
#              zlib, brotli (the tests' cpp-httplib)
#   lib/       link-only stubs with the FreeBSD sonames of the shared libraries Zig has no stub
#              for: libcrypto.so.30, libssl.so.30, libz.so.6 and libkvm.so.7 of the base
#              system, libbrotli*.so.1 of the brotli package; each defines every function and
#              object the library exports, so the linker records the soname and FreeBSD's
#              loader resolves the real library at run time
#   lib/freebsd-abi-tag.o   FreeBSD's ABI note, for every program
#   lib/libpugixml.a, lib/cmake/pugixml/   pugixml compiled for the target from Debian's
#              source package of the installed version
#   lib/libsnappy.a, include/snappy-c.h   snappy (hux-metrics-bridge's remote write) likewise
#
# Safe to run again: what is there is kept.
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="$1"
mkdir -p "$dir/include" "$dir/lib" "$dir/share/cmake" "$dir/src"
dir="$(cd "$dir" && pwd)"
cc="$root/cmake/toolchains/zig/cc"

# FreeBSD's ABI note, linked into every program (cmake/toolchains/zig/abi-tag.c says why).
if [ ! -f "$dir/lib/freebsd-abi-tag.o" ] || [ cmake/toolchains/zig/abi-tag.c -nt "$dir/lib/freebsd-abi-tag.o" ]; then
  "$cc" -c -O2 -o "$dir/lib/freebsd-abi-tag.o" cmake/toolchains/zig/abi-tag.c
fi

# Headers. OpenSSL's two generated ones sit in Debian's multiarch folder; the rest is shared.
for h in boost nlohmann brotli zlib.h zconf.h; do
  ln -sfn "/usr/include/$h" "$dir/include/$h"
done
rm -rf "$dir/include/openssl"
mkdir -p "$dir/include/openssl"
for h in /usr/include/openssl/*.h /usr/include/x86_64-linux-gnu/openssl/*.h; do
  ln -sfn "$h" "$dir/include/openssl/"
done
# nlohmann-json's CMake package (header-only: its files are the same for every target).
rm -rf "$dir/share/cmake/nlohmann_json"
cp -r /usr/share/cmake/nlohmann_json "$dir/share/cmake/"

# stub SONAME SYMBOLS: a shared object SONAME defining the functions and objects listed in
# SYMBOLS ("NAME" or "NAME object SIZE" a line), with the linker name beside it.
stub() {
  soname="$1"
  out="$dir/lib/$soname"
  if [ ! -f "$out" ] || [ "$2" -nt "$out" ]; then
    awk '
      NF == 0 || $1 ~ /^#/ { next }
      $2 == "object" {
        printf ".data\n.globl %s\n.type %s,@object\n.size %s,%s\n%s:\n.zero %s\n", $1, $1, $1, $3, $1, $3
        next
      }
      { printf ".text\n.globl %s\n.type %s,@function\n%s:\nret\n", $1, $1, $1 }
    ' "$2" >"$dir/src/$soname.s"
    "$cc" -shared -nostdlib -Wl,-soname,"$soname" -o "$out.tmp" "$dir/src/$soname.s"
    mv "$out.tmp" "$out"
  fi
  ln -sfn "$soname" "$dir/lib/${soname%%.so.*}.so"
}

# exports LIBRARY: the functions and objects a Debian shared library exports, as stub() reads
# them (the portable libraries are the same upstream code, and export the same names, on
# FreeBSD).
exports() {
  nm -D --defined-only -S "$1" | awk '
    { name = $NF; sub(/@.*/, "", name) }
    NF == 4 && $3 ~ /^[DBRV]$/ { if (!seen[name]++) print name, "object", "0x" $2; next }
    $(NF-1) ~ /^[TWi]$/ { if (!seen[name]++) print name }'
}

multiarch=/usr/lib/x86_64-linux-gnu
for pair in libcrypto.so.3:libcrypto.so.30 libssl.so.3:libssl.so.30 libz.so.1:libz.so.6 \
  libbrotlicommon.so.1:libbrotlicommon.so.1 libbrotlienc.so.1:libbrotlienc.so.1 \
  libbrotlidec.so.1:libbrotlidec.so.1; do
  exports "$multiarch/${pair%%:*}" >"$dir/src/${pair#*:}.symbols.new"
  if cmp -s "$dir/src/${pair#*:}.symbols.new" "$dir/src/${pair#*:}.symbols"; then
    rm "$dir/src/${pair#*:}.symbols.new"
  else
    mv "$dir/src/${pair#*:}.symbols.new" "$dir/src/${pair#*:}.symbols"
  fi
  stub "${pair#*:}" "$dir/src/${pair#*:}.symbols"
done
# libkvm is FreeBSD's own: its exports are listed here, from kvm(3).
stub libkvm.so.7 "$root/cmake/toolchains/zig/libkvm.so.7.symbols"

# pugixml, static, so the programs need no pugixml package on the host.
if [ ! -f "$dir/lib/cmake/pugixml/pugixml-config.cmake" ] && [ ! -f "$dir/lib/cmake/pugixml/pugixmlConfig.cmake" ]; then
  version="$(dpkg-query -W -f='${Version}' libpugixml-dev)"
  scripts/apt-source.sh "$dir/src" "pugixml=$version"
  cmake -S "$dir/src/pugixml-$version" -B "$dir/src/pugixml-build" \
    --toolchain "$root/cmake/toolchains/zig-freebsd14.cmake" \
    -DHUX_FREEBSD_DEPS="$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX="$dir" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$dir/src/pugixml-build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
  cmake --install "$dir/src/pugixml-build" >/dev/null
fi

# snappy, static, for the bridge's remote write (without it the bridge refuses
# --remote-write-url); the port links FreeBSD's archivers/snappy instead. Only the library
# target: Debian's patch adds a second static target of the same file name, and the two
# would race for it in a parallel build.
if [ ! -f "$dir/lib/libsnappy.a" ] || [ ! -f "$dir/include/snappy-c.h" ]; then
  version="$(dpkg-query -W -f='${Version}' libsnappy-dev)"
  scripts/apt-source.sh "$dir/src" "snappy=$version"
  cmake -S "$dir/src/snappy-$version" -B "$dir/src/snappy-build" \
    --toolchain "$root/cmake/toolchains/zig-freebsd14.cmake" \
    -DHUX_FREEBSD_DEPS="$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir/src/snappy-build" --target snappy \
    -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
  cp "$dir/src/snappy-$version/snappy-c.h" "$dir/include/snappy-c.h"
  cp "$dir/src/snappy-build/libsnappy.a" "$dir/lib/libsnappy.a"
fi
