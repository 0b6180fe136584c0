#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes each target for SECONDS (default 20) with libFuzzer, starting from the
# seed corpus in fuzz/corpus. A crash input is left in build/fuzz/crashes/;
# copy it into fuzz/regressions/<target>/ so the test suite replays it forever.
# usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/crashes
for target in mapFile frameCallbacks captureFile; do
  work=build/fuzz/corpus-$target
  mkdir -p "$work"
  echo "=== fuzzing $target for $seconds s"
  build/fuzz/fuzz/${target}Fuzz -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/crashes/$target- -print_final_stats=1 "$work" fuzz/corpus/$target 2>&1 | tail -n 12
done
