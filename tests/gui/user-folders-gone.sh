#!/usr/bin/env bash
# After the GUI suite: every per-user folder its test programs made (one path
# a line in the log) is gone.
set -u
log=$1
[ -f "$log" ] || { echo "no GUI test program made user folders"; exit 0; }
left=0
while IFS= read -r folder; do
  [ -n "$folder" ] || continue
  if [ -e "$folder" ]; then
    echo "left behind: $folder"
    left=$((left + 1))
  fi
done <"$log"
echo "$(grep -c . "$log") user folders made, $left left behind"
[ "$left" -eq 0 ]
