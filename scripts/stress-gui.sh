#!/usr/bin/env bash
# Runs the GUI tests ROUNDS times in a row (5 by default) while a busy loop
# keeps every core occupied, and reports each failure with its test name.
# The tests run at a lower priority than the busy loops (nice NICE, 5 by
# default), so they get a small share of each core, as on a machine whose
# load is well above its core count. Run it before a change that adds or
# changes GUI tests is merged.
#
#   scripts/stress-gui.sh            # build folder ./build, ctest -j$(nproc)
#   BUILD=out JOBS=3 ROUNDS=2 NICE=10 scripts/stress-gui.sh
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}
ROUNDS=${ROUNDS:-5}
NICE=${NICE:-5}
LOGS=$(mktemp -d /tmp/kv3-stress-gui-XXXXXX)

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
fi
cmake --build "$BUILD" -j "$JOBS" || exit 1

busy=()
stop_busy() { [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null; busy=(); }
trap stop_busy EXIT
for _ in $(seq "$(nproc)"); do
  ( while :; do :; done ) &
  busy+=($!)
done

failures=0
for round in $(seq "$ROUNDS"); do
  log="$LOGS/round-$round.log"
  start=$SECONDS
  nice -n "$NICE" ctest --test-dir "$BUILD" -L gui -j "$JOBS" --output-on-failure --timeout 900 >"$log" 2>&1
  rc=$?
  echo "round $round: $([ $rc -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start))s (log: $log)"
  [ $rc -eq 0 ] && continue
  failures=$((failures + 1))
  # Each failed test program with how it ended, then its failed test cases
  # (a program that crashed or timed out may have none).
  awk '/The following tests FAILED:/ { summary = 1; next }
       summary && / - gui_/ { sub(/^[[:space:]]*[0-9]+ - /, "  "); print; next }
       /Test +#[0-9]+: / { for (i = 1; i <= NF; i++) if ($i ~ /^#[0-9]+:$/) program = $(i + 1) }
       /^\[  FAILED  \] .* ms\)$/ { print "    " program ": " $4 }' "$log"
done

stop_busy
if [ $failures -eq 0 ]; then
  echo "stress-gui: $ROUNDS loaded rounds of the GUI tests without a failure"
else
  echo "stress-gui: $failures of $ROUNDS loaded rounds failed"
  exit 1
fi
