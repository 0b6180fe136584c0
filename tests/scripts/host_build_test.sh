#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the outside host with plain g++ against the built library and runs it.
# usage: host_build_test.sh SOURCE_DIR LIBRARY_DIR WORK_DIR
set -euo pipefail
src=$1 libdir=$2 work=$3
mkdir -p "$work"
g++ -std=c++17 -o "$work/host" "$src/tests/host/host.cpp" \
    -I"$src/include" -L"$libdir" -lpadLink -lutil -pthread
LD_LIBRARY_PATH="$libdir" "$work/host"
