#!/usr/bin/env bash
# Installs the build into a fresh prefix, as the README does, and checks what
# a user's desktop relies on: the .desktop file names the installed program by
# its absolute path (quoted, so a prefix with a space works) and validates;
# programs and their resources stay out of the user's data folders; the
# program is installed stripped.
set -euo pipefail
build="$1"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/my apps/100%"
cmake --install "$build" --prefix "$prefix" --strip >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
desktop="$prefix/share/applications/space.qdrcorp.kv3.public.desktop"
[ -f "$desktop" ] || fail "no .desktop file"
exec_line=$(grep '^Exec=' "$desktop")
[ "$exec_line" = "Exec=\"$root/my apps/100%%/bin/kv3\" %u" ] || fail "unexpected $exec_line"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"

[ -x "$prefix/bin/kv3" ] || fail "no program"
ls "$prefix"/lib/space.qdrcorp.kv3.public/webext/*.so >/dev/null || fail "no web-process module beside the resources"
[ ! -e "$prefix/share/space.qdrcorp.kv3.public" ] || fail "resources in the data folder"
sections=$(readelf -S "$prefix/bin/kv3")
if grep -q '\.debug_info' <<<"$sections"; then fail "program not stripped"; fi
echo "install layout ok"
