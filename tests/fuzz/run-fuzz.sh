#!/usr/bin/env bash
# Builds the fuzz target with clang in its own folder and runs it for a
# bounded time. Usage: run-fuzz.sh <build folder> <seconds> <service host>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 seconds=$2 service_host=$3
cmake -S "$here" -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV3_SERVICE_HOST="$service_host" >/dev/null
cmake --build "$out" -j 2 >/dev/null
mkdir -p "$out/corpus"
cd "$out"
# -seed fixed: a failure found here is found again by the next run.
exec ./access_fuzz -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$here/access.dict" corpus
