#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite under the default, asan (Address +
# UndefinedBehavior sanitizers) and tsan (ThreadSanitizer) presets, after a
# short fuzzing run. With preset names as arguments, runs only those presets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
presets=("${@:-default}")
if [ $# -eq 0 ]; then
  presets=(default asan tsan)
  # A short libFuzzer run of every target (scripts/fuzz.sh for longer ones).
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
for preset in "${presets[@]}"; do
  echo "=== preset: $preset"
  # ThreadSanitizer needs the classic address layout on kernels with high
  # mmap randomisation; setarch -R gives it without touching the machine. The
  # build runs the test programs too (to list their tests), so it gets it as well.
  runner=()
  [ "$preset" != tsan ] || runner=(setarch "$(uname -m)" -R)
  cmake --preset "$preset" >/dev/null
  "${runner[@]}" cmake --build --preset "$preset"
  "${runner[@]}" ctest --preset "$preset"
done
