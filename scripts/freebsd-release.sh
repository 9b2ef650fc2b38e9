#!/bin/sh
# freebsd-release.sh [BUILD_DIR]: builds the programs for FreeBSD 14 amd64 (Release, no tests,
# in BUILD_DIR, default build-freebsd-release) and packs
# BUILD_DIR/hux-os-metrics-VERSION-freebsd14-amd64.tar.xz laid out as the port installs them,
# relative to the root of the host:
#
#   usr/local/sbin/hux-os-metrics, usr/local/bin/hux-*        the programs
#   usr/local/share/man/man[18]/*.gz                           the manual pages
#   usr/local/etc/rc.d/hux_os_metrics                          the rc.d script
#   usr/local/etc/pellmoss/hux-os-metrics.conf.sample          the sample configuration
#   usr/local/share/doc/hux-os-metrics/                        metrics reference, licence
#   var/log/pellmoss/, var/lock/pellmoss/                      the agent's folders
#
# Only these files and the project's own folders are in the archive, owned by root:wheel, so
# `tar -xpf ... -C /` on a host leaves every folder of the system as it was.
set -eu
cd "$(dirname "$0")/.."
build="${1:-build-freebsd-release}"
scripts/build-freebsd.sh "$build" -DCMAKE_BUILD_TYPE=Release -DHUX_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_MANDIR=share/man -DHUX_INSTALL_SERVICE=ON
build="$(cd "$build" && pwd)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
name="hux-os-metrics-$version-freebsd14-amd64"

stage="$build/release-stage"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local >/dev/null
# Debug information out, as the ports framework strips it; the symbol table stays, for the
# names in the agent's own profiles.
for f in "$stage"/usr/local/sbin/* "$stage"/usr/local/bin/*; do
  strip --strip-debug "$f"
done
# The ports framework compresses the manual pages; so does this.
find "$stage/usr/local/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +
mkdir -p "$stage/var/log/pellmoss" "$stage/var/lock/pellmoss"
# Every binary once more, as it is packed.
scripts/check-freebsd-elf.sh "$stage/usr/local/sbin" "$stage/usr/local/bin" >/dev/null

list="$build/release-files"
(
  cd "$stage"
  find . -type f | sed 's|^\./||'
  echo usr/local/etc/pellmoss
  echo usr/local/share/doc/hux-os-metrics
  echo var/log/pellmoss
  echo var/lock/pellmoss
) | LC_ALL=C sort >"$list"
# The time of the last commit, so the same tree packs the same archive.
mtime="$(git log -1 --format=%ct 2>/dev/null || date +%s)"
tar -C "$stage" --no-recursion --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
  -cJf "$build/$name.tar.xz.tmp" -T "$list"
mv "$build/$name.tar.xz.tmp" "$build/$name.tar.xz"
echo "$build/$name.tar.xz"
