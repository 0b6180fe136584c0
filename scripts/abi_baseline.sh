#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the ABI baseline of libpadLink (abi/libpadLink.so.N.*) from the
# default preset's build, which carries debug information. Run it to accept a
# compatible addition or after raising the SOVERSION, then commit the files;
# the test abiMatchesBaseline compares every build with them:
#   .abi        abidiff's dump, compared exactly where the toolchain is the same
#   .toolchain  the compiler and libabigail that wrote it
#   .symbols    the exported symbols with their versions, compared everywhere
#   .layout     sizes, offsets and enumerator values of the public types, likewise
set -euo pipefail
cd "$(dirname "$0")/.."
. tests/scripts/abi_facts.sh
cmake --preset default >/dev/null
cmake --build --preset default --target padLink
library=build/default/$(readelf -d build/default/libpadLink.so | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/default/CMakeCache.txt)
stem=abi/$(basename "$library")
mkdir -p abi
# Locations as file names only (no paths of this machine, no build folder):
# abidiff's --headers-dir tells the public types from the rest by the header
# a type is declared in, and counts a type with no location as private, so a
# baseline without locations would hide every change. Type ids are hashes, so
# that a new baseline differs from the old one only where the ABI does.
abidw --short-locs --no-corpus-path --no-comp-dir-path --type-id-style hash \
      --out-file "$stem.abi" "$library"
abi_toolchain "$cxx" >"$stem.toolchain"
abi_symbols "$library" >"$stem.symbols"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
abi_layout "$cxx" include/padLink tests/scripts/abi_layout.cpp "$work" >"$stem.layout"
echo "wrote $stem.abi, .toolchain, .symbols and .layout; review them with git diff and commit them"
