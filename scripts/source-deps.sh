#!/bin/sh
# source-deps.sh DIR: unpacks into DIR the sources of the libraries that must be compiled with
# the build's own C++ library (a libc++ build cannot link Debian's libstdc++-built ones), and
# prints the CMake arguments that use them:
#   GoogleTest   from the googletest package (/usr/src/googletest);
#   cpp-httplib  (tests) and pugixml (the AWS answers) from Debian's source packages of the
#                installed versions, fetched with apt-get.
# The source packages come from wherever this machine's binary packages come from: every
# entry of its apt configuration is read again as a source entry ("deb" becomes "deb-src")
# into a private list, so the machine's apt set-up is untouched and no address is written
# here.
#
# source-deps.sh --sources DIR: only writes those source entries into DIR (for the tests).
set -eu

# The machine's package entries as source entries, one file each in $1: the one-line form
# (sources.list, *.list) and the deb822 form (*.sources), disabled ones left disabled.
source_entries() {
  out="$1"
  mkdir -p "$out"
  list="" parts=""
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  n=0
  for f in "$list" "$parts"*.list; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    sed -n 's/^[[:space:]]*deb\(-src\)\{0,1\}[[:space:]][[:space:]]*/deb-src /p' "$f" \
      >"$out/$n-$(basename "$f" .list).list"
  done
  for f in "$parts"*.sources; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    # A stanza whose types hold "deb" serves the source packages of the same archive.
    sed 's/^\([Tt]ypes:\)\(.*[[:space:]]\)\{0,1\}deb\([[:space:]].*\)\{0,1\}$/\1 deb-src/' "$f" \
      >"$out/$n-$(basename "$f")"
  done
  if [ "$n" -eq 0 ]; then
    echo "source-deps: no package sources in this machine's apt configuration" >&2
    return 1
  fi
}

if [ "${1:-}" = "--sources" ]; then
  source_entries "$2"
  exit 0
fi

dir="$1"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
apt="$dir/apt"
updated=""

# fetch BINARY: the unpacked source package of the installed BINARY package, by its path.
fetch() {
  name="$(dpkg-query -W -f='${source:Package}' "$1")"
  version="$(dpkg-query -W -f='${source:Version}' "$1")"
  target="$dir/$name-$version"
  if [ ! -d "$target" ]; then
    set -- -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts" \
      -o Dir::State::Lists="$apt/lists" -o APT::Sandbox::User=root
    if [ -z "$updated" ]; then
      rm -rf "$apt"
      mkdir -p "$apt/lists/partial" "$apt/src"
      source_entries "$apt/parts"
      # An archive without source packages (a vendor's) fails its part of the update; the
      # fetch below says whether the one needed was found.
      apt-get "$@" update -qq >&2 || echo "source-deps: some source lists failed to update" >&2
      updated=1
    fi
    rm -rf "$apt/src" && mkdir -p "$apt/src"
    (cd "$apt/src" && apt-get "$@" source -qq "$name=$version" >&2)
    mv "$(find "$apt/src" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1)" "$target"
  fi
  echo "$target"
}

httplib="$(fetch libcpp-httplib-dev)"
pugixml="$(fetch libpugixml-dev)"
rm -rf "$apt"
echo "-DHUX_GTEST_SOURCE_DIR=/usr/src/googletest -DHUX_HTTPLIB_SOURCE_DIR=$httplib" \
  "-DHUX_PUGIXML_SOURCE_DIR=$pugixml"
