#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Soak: keeps the link at the line rate both ways through the virtual
# peripheral for MINUTES (default 10), reporting every 10 s; fails on any loss,
# corruption, or growth of memory or descriptors.
# usage: scripts/soak.sh [MINUTES] [extra padlink loopback options]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
shift || true
cmake --preset default >/dev/null
cmake --build --preset default --target padlink >/dev/null
seconds=$(awk "BEGIN { print $minutes * 60 }")
exec build/default/tools/padlink/padlink loopback --seconds "$seconds" --interval 10 "$@"
