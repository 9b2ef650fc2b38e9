#!/bin/sh
# apt-source.sh DIR PACKAGE=VERSION...: unpacks Debian source packages into DIR/PACKAGE-VERSION
# (the package's upstream version folder as dpkg-source lays it out, renamed) and prints nothing
# else on standard output. The sources come through the machine's own apt configuration: a
# deb-src entry for every deb entry of its source lists, kept in a private folder with private
# package lists, so the machine's apt set-up is left as it was and no mirror is named here.
#
# apt-source.sh --sources DIR: only writes those deb-src entries into DIR (for the tests).
set -eu

# source_entries OUT: the machine's deb entries as deb-src entries, one file each in OUT.
source_entries() {
  out="$1"
  mkdir -p "$out"
  LIST=/etc/apt/sources.list
  PARTS=/etc/apt/sources.list.d
  eval "$(apt-config shell LIST Dir::Etc::sourcelist/f PARTS Dir::Etc::sourceparts/d)"
  list="$LIST"
  parts="${PARTS%/}"

  # One-line entries: "deb [options] URI SUITE COMPONENT..." becomes "deb-src ...".
  n=0
  for f in "$list" "$parts"/*.list; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$out/$n.list"
  done
  # deb822 entries: every enabled stanza whose Types has deb, with Types set to deb-src and every
  # other field (URIs, Suites, Components, Signed-By and its continuation lines) kept.
  for f in "$parts"/*.sources; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    awk 'BEGIN { RS = ""; ORS = "\n\n"; IGNORECASE = 1 }
      {
        deb = 0; off = 0; out = ""
        m = split($0, lines, "\n")
        for (i = 1; i <= m; i++) {
          l = lines[i]
          if (l ~ /^[Tt]ypes:/) {
            if ((" " substr(l, 7) " ") ~ /[[:space:]]deb[[:space:]]/) deb = 1
            l = "Types: deb-src"
          } else if (l ~ /^[Ee]nabled:[[:space:]]*[Nn]o/) {
            off = 1
          }
          if (l !~ /^#/) out = out l "\n"
        }
        if (deb && !off) printf "%s\n", out
      }' "$f" >"$out/$n.sources"
  done
  if [ "$n" -eq 0 ]; then
    echo "apt-source: no package sources in this machine's apt configuration" >&2
    return 1
  fi
}

if [ "${1:-}" = "--sources" ]; then
  source_entries "$2"
  exit 0
fi

dir="$1"
shift
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

todo=""
for spec in "$@"; do
  pkg="${spec%%=*}"
  ver="${spec#*=}"
  [ -e "$dir/$pkg-$ver/.unpacked" ] || todo="$todo $spec"
done
[ -z "$todo" ] && exit 0

apt="$dir/.apt"
rm -rf "$apt"
mkdir -p "$apt/lists/partial" "$apt/src"
source_entries "$apt/parts"

set -- -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts" \
  -o Dir::State::Lists="$apt/lists" -o APT::Sandbox::User=root
# An archive without source packages (a vendor's) fails its part of the update; the fetch
# below says whether the package needed was found.
apt-get "$@" update -qq >&2 || echo "apt-source: some package lists failed to update" >&2
for spec in $todo; do
  pkg="${spec%%=*}"
  ver="${spec#*=}"
  rm -rf "$apt/src" "$dir/$pkg-$ver"
  mkdir -p "$apt/src"
  (cd "$apt/src" && apt-get "$@" source -qq "$spec" >&2)
  # The one folder dpkg-source unpacked the package into.
  for d in "$apt/src"/*/; do
    mv "$d" "$dir/$pkg-$ver"
  done
  : >"$dir/$pkg-$ver/.unpacked"
done
rm -rf "$apt"
