#!/bin/sh
# render-png.sh FILE.svg FILE.png [WIDTH HEIGHT]: renders an SVG picture of hux-afd-replay
# --plot to a PNG with headless Chromium (Debian's chromium package; not needed by the
# build or the tests). Nothing is fetched: the browser runs with a fresh profile and every
# background service off, on a local file.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 FILE.svg FILE.png [WIDTH HEIGHT]" >&2; exit 2; }
svg="$(realpath "$1")"
png="$(realpath -m "$2")"
# The picture's own size unless given: the width and height attributes of its root element.
w="${3:-$(sed -n 's/^<svg [^>]*width="\([0-9.]*\)".*/\1/p' "$svg" | head -1 | cut -d. -f1)}"
h="${4:-$(sed -n 's/^<svg [^>]*height="\([0-9.]*\)".*/\1/p' "$svg" | head -1 | cut -d. -f1)}"
browser="$(command -v chromium || command -v chromium-browser || true)"
[ -n "$browser" ] || { echo "$0: needs chromium (apt-get install chromium)" >&2; exit 1; }
profile="$(mktemp -d /tmp/hux-render.XXXXXX)"
trap 'rm -rf "$profile"' EXIT INT TERM
sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox="--no-sandbox"
# shellcheck disable=SC2086
"$browser" --headless --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$profile" $sandbox --hide-scrollbars \
  --window-size="${w:-1200},${h:-900}" --screenshot="$png" "file://$svg" >/dev/null 2>&1
[ -s "$png" ] || { echo "$0: no picture made" >&2; exit 1; }
echo "$png"
