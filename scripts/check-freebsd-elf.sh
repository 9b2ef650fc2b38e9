#!/bin/sh
# check-freebsd-elf.sh DIR|FILE...: checks FreeBSD 14 amd64 binaries as FreeBSD's loader sees
# them, with readelf: every ELF executable under each DIR (the FreeBSD build's folder: its
# programs and tests, not the libraries and caches beside them) and each FILE must be
#   - an x86-64 ELF for FreeBSD: with the FreeBSD ABI note (.note.tag), which brands it for
#     FreeBSD's kernel when the OS/ABI byte is left at System V (as here), and which tells the
#     kernel the release it was built for;
#   - for the program interpreter /libexec/ld-elf.so.1, FreeBSD's run-time linker;
#   - NEEDED only libraries of FreeBSD 14's base system, or of the packages the port depends
#     on (listed below). A Linux library (glibc's libc.so.6, libstdc++.so.6, ld-linux) fails,
#     and so does any other name, until it is checked and added here.
# Prints one line per library with the number of binaries that need it.
set -eu

# FreeBSD 14 base system (/lib, /usr/lib).
base="libc.so.7 libm.so.5 libthr.so.3 libutil.so.9 libkvm.so.7 libdevstat.so.7
  libexecinfo.so.1 libelf.so.2 librt.so.1 libdl.so.1 libcrypto.so.30 libssl.so.30 libz.so.6
  libc++.so.1 libcxxrt.so.1 libgcc_s.so.1"
# The port's dependencies: textproc/pugixml (when it is linked shared, as the port does), and
# the test-only archivers/brotli (through www/cpp-httplib).
ports="libpugixml.so.1 libbrotlicommon.so.1 libbrotlienc.so.1 libbrotlidec.so.1"
interp=/libexec/ld-elf.so.1

[ $# -ge 1 ] || { echo "usage: $0 DIR|FILE..." >&2; exit 2; }
list="$(mktemp)"
needed="$(mktemp)"
trap 'rm -f "$list" "$needed"' EXIT
for a in "$@"; do
  if [ -d "$a" ]; then
    find "$a" \( -name deps -o -name zig-cache -o -name CMakeFiles -o -name googletest -o -name release-stage \) -prune \
      -o -type f -perm -u+x -print | sed 's/^/found /'
  else
    echo "named $a"
  fi
done | sort -k2 >"$list"

fail=0
count=0
bad() {
  echo "check-freebsd-elf: $f: $*" >&2
  fail=1
}
while read -r how f; do
  # Executables only: ELF files with a program interpreter, or named explicitly.
  head -c 4 "$f" 2>/dev/null | grep -q 'ELF' || continue
  hdr="$(readelf -h "$f")"
  case "$hdr" in *"Type:"*"DYN"* | *"Type:"*"EXEC"*) ;; *) continue ;; esac
  prog="$(readelf -lW "$f")"
  case "$prog" in *"program interpreter"*) ;; *) [ "$how" = found ] && continue ;; esac
  count=$((count + 1))
  echo "$hdr" | grep -q 'Class:[[:space:]]*ELF64' || bad "not a 64-bit ELF"
  echo "$hdr" | grep -q 'Machine:[[:space:]]*Advanced Micro Devices X86-64' || bad "not x86-64"
  # The ABI note (type 1, which readelf names NT_VERSION for a FreeBSD owner) is where the
  # kernel reads the release the binary was built for; without it the binary runs as one of an
  # unknown old release, so it is required even where OS/ABI says FreeBSD.
  readelf -nW "$f" | grep -Eq '^[[:space:]]*FreeBSD[[:space:]].*(NT_VERSION|NT_FREEBSD_ABI_TAG)' ||
    bad "no FreeBSD ABI note (.note.tag, NT_FREEBSD_ABI_TAG)"
  got="$(echo "$prog" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')"
  [ "$got" = "$interp" ] || bad "interpreter '$got', not $interp"
  dyn="$(readelf -dW "$f")"
  case "$dyn" in *"(RPATH)"* | *"(RUNPATH)"*)
    bad "has a run path: $(echo "$dyn" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')" ;;
  esac
  for lib in $(echo "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    echo "$lib" >>"$needed"
    case "$lib" in
      libstdc++.so.6 | libc.so.6 | ld-linux* | libpthread.so.0 | libm.so.6 | libdl.so.2)
        bad "needs the Linux library $lib"
        continue ;;
    esac
    case " $(echo $base $ports) " in
      *" $lib "*) ;;
      *) bad "needs $lib, which neither FreeBSD 14's base system nor the port's dependencies provide" ;;
    esac
  done
done <"$list"

if [ "$count" -eq 0 ]; then
  echo "check-freebsd-elf: no executables found in $*" >&2
  exit 1
fi
sort "$needed" | uniq -c | sort -rn | sed 's/^/check-freebsd-elf: NEEDED /'
if [ "$fail" -ne 0 ]; then
  exit 1
fi
echo "check-freebsd-elf: $count FreeBSD 14 amd64 executables, interpreter $interp, base and port libraries only"
