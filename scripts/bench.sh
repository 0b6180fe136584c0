#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reproduces the figures of docs/performance.md: the link against peer readers
# on pseudo-terminals, the virtual peripheral's pace and rule answers, the
# per-call costs, then what padlink tap adds.
# usage: scripts/bench.sh [SECONDS_PER_SCENARIO]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target linkPeers microBench peripheralBench tapDelay
echo "## Link against peers (${1:-5} s per scenario)"
build/default/bench/linkPeers --seconds "${1:-5}"
echo
echo "## The virtual peripheral as a test bench (10 s per pace)"
build/default/bench/peripheralBench 10
echo
echo "## Per-call costs"
build/default/bench/microBench --benchmark_min_time=0.5
echo
echo "## padlink tap"
build/default/bench/tapDelay
