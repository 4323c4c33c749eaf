#!/usr/bin/env bash
# Renders the launcher emblem from its drawing: WebP in the extended format,
# 256 x 249, lossy colour with a losslessly compressed alpha channel.
# Needs librsvg2-bin and webp (only to redraw it; the build uses the checked-in file).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
rsvg-convert -w 256 -h 249 "$here/kv3-emblem.svg" -o "$tmp/emblem.png"
cwebp -quiet -q 90 -alpha_method 1 -alpha_q 100 -exact -metadata none "$tmp/emblem.png" -o "$here/../../dist-kv3/kv3-emblem.webp"
