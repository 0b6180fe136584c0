#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs the kit's main job on its built-in defaults:
# the link's loopback self-test on a virtual peripheral, then streamprobe
# against the simulated tracking camera (pressing "s" once to save a map).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

echo
echo "=== padlink loopback --seconds 3"
status=0
build/default/tools/padlink/padlink loopback --seconds 3 || status=$?

echo
echo "=== streamprobe for 5 seconds (\"s\" after 2 s saves the map to map.bin)"
run_dir=build/default/streamprobe-run
mkdir -p "$run_dir"
(sleep 2; echo s; sleep 4) | (cd "$run_dir" && timeout -s TERM 5 ../demo/streamprobe) || [ $? -eq 124 ]
echo "(streamprobe runs until it is stopped; it was stopped after 5 s)"
exit "$status"
