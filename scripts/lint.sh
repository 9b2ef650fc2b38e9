#!/bin/sh
# lint.sh: holds the C and C++ files of src/, tools/ and tests/ to .clang-format, with
# clang-format 16 (Debian's clang-format-16, the release of the clang 16 the libc++ build
# uses; FreeBSD's llvm16 package calls it clang-format16). The release is pinned because
# another one formats some constructs differently, so the same file would pass or fail by
# machine. CLANG_FORMAT names another binary of release 16.
#
# The files listed in tools/lint/format-exempt.txt were written before the check and are left
# as they are, so that reformatting them does not collide with work on them in progress: who
# reformats one whole (clang-format-16 -i FILE) drops its line. Every other file, each new
# one included, must be clean.
#
# Exit status 0 clean, 1 a file to reformat (the lines are shown), 77 no clang-format 16
# here (CTest shows the check as skipped; in CI, CI=true, that is a failure, 1, since
# scripts/setup.sh installs it).
set -eu
cd "$(dirname "$0")/.."

cf="${CLANG_FORMAT:-}"
if [ -z "$cf" ]; then
  for name in clang-format-16 clang-format16; do
    if command -v "$name" >/dev/null 2>&1; then
      cf="$name"
      break
    fi
  done
fi
if [ -z "$cf" ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "lint: no clang-format 16 (clang-format-16, clang-format16; CI=true: it must be there); install clang-format-16 (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  echo "lint: no clang-format 16 (clang-format-16, clang-format16): format check skipped; install clang-format-16 (scripts/setup.sh installs it)" >&2
  exit 77
fi
version="$("$cf" --version)"
case "$version" in
  *"version 16."*) ;;
  *) echo "lint: $cf is not clang-format 16: $version" >&2; exit 77 ;;
esac

exempt=tools/lint/format-exempt.txt
list="$(mktemp)"
trap 'rm -f "$list"' EXIT
find src tools tests \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -type f |
  LC_ALL=C sort | grep -vxF -f "$exempt" >"$list" || true
if xargs "$cf" --dry-run --Werror <"$list"; then
  echo "lint: $(wc -l <"$list" | tr -d ' ') files formatted as .clang-format says"
else
  echo "lint: reformat the files above with $cf -i FILE" >&2
  exit 1
fi
