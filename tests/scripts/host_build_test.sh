#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the outside host with plain g++ against the built library and runs it;
# with PC_DIR, builds it again with the flags pkg-config reads from the build
# folder's own padLink.pc there, and runs that one too.
# usage: host_build_test.sh SOURCE_DIR LIBRARY_DIR WORK_DIR [PC_DIR]
set -euo pipefail
src=$1 libdir=$2 work=$3 pcdir=${4:-}
mkdir -p "$work"
g++ -std=c++17 -o "$work/host" "$src/tests/host/host.cpp" \
    -I"$src/include" -L"$libdir" -lpadLink -lutil -pthread
LD_LIBRARY_PATH="$libdir" "$work/host"
if [ -n "$pcdir" ]; then
  # shellcheck disable=SC2046 # pkg-config's flags are separate words
  g++ -std=c++17 -o "$work/host-pc" "$src/tests/host/host.cpp" \
      $(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs padLink) -lutil -pthread
  LD_LIBRARY_PATH="$libdir" "$work/host-pc"
fi
