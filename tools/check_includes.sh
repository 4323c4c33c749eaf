#!/usr/bin/env bash
# Checks that every floor of the tree includes only the floors below it (see
# HACKING.md). Prints each offending line and exits 1 when there is one.
# Usage: tools/check_includes.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# The folders of src/ that are modules (everything but the kit and the shell).
modules=()
for dir in src/*/; do
  name="$(basename "$dir")"
  [[ "$name" == lib || "$name" == shell ]] || modules+=("$name")
done
module_pattern="$(IFS='|'; echo "${modules[*]}")"

# allowed <floor>: an extended regex over the first path component of a quoted
# include ("kv3/base/url.hpp" -> "kv3"). Includes without a folder are the
# file's neighbours and always allowed.
allowed() {
  case "$1" in
    base) echo '^kv3$' ;;
    platform) echo '^(kv3|platform)$' ;;
    host) echo '^(kv3|platform|host|\.\.)$' ;;
    config) echo '^(kv3|platform|host|config)$' ;;
    kit) echo '^(kv3|platform|host|config|lib)$' ;;
    module) echo "^(kv3|platform|host|config|lib|${module_pattern})$" ;;
    *) echo '.' ;;
  esac
}

floor_of() {
  case "$1" in
    base/*) echo base ;;
    platform/*) echo platform ;;
    host/*) echo host ;;
    config/*) echo config ;;
    src/lib/*) echo kit ;;
    src/shell/*) echo shell ;;
    src/*) echo module ;;
    *) echo other ;;
  esac
}

failed=0
while IFS= read -r file; do
  floor="$(floor_of "$file")"
  [[ "$floor" == shell || "$floor" == other ]] && continue
  pattern="$(allowed "$floor")"
  while IFS= read -r hit; do
    line="${hit%%:*}"
    [[ "$hit" =~ \"([^\"]*)\" ]] || continue
    target="${BASH_REMATCH[1]}"
    [[ "$target" == */* ]] || continue
    if ! [[ "${target%%/*}" =~ $pattern ]]; then
      echo "$file:$line: the $floor floor may not include \"$target\"" >&2
      failed=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find base platform host config src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

exit "$failed"
