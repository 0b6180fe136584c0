#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the ABI baseline of libpadLink (abi/libpadLink.so.N.*) from the
# default preset's build, which carries debug information. Run it to accept a
# compatible addition or after raising the SOVERSION, then commit the files;
# the test abiMatchesBaseline compares every build with them. Each
# architecture has its own, since the public types' layout follows the
# platform: `scripts/abi_baseline.sh arm64` writes arm64's from the arm64
# preset's cross build into abi/aarch64-linux-gnu/ (x86-64's stay in abi/).
#   .abi        abidiff's dump, compared exactly where the toolchain is the same
#   .toolchain  the compiler and libabigail that wrote it
#   .symbols    the exported symbols with their versions, compared everywhere
#   .layout     sizes, offsets and enumerator values of the public types, likewise
set -euo pipefail
cd "$(dirname "$0")/.."
. tests/scripts/abi_facts.sh
# usage: abi_baseline.sh [PRESET]   (default, or arm64)
preset=${1:-default}
build=build/$preset
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target padLink
library=$build/$(readelf -d "$build/libpadLink.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
# The compiler CMake found, or the one a toolchain file named (not cached).
cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/[0-9]*/CMakeCXXCompiler.cmake | head -n 1)
runner=$(sed -n 's/^PADLINK_TARGET_RUNNER:[A-Z]*=//p' "$build/CMakeCache.txt")
folder=$(abi_folder . "$cxx")
folder=${folder#./}
stem=$folder/$(basename "$library")
mkdir -p "$folder"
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
abi_layout "$cxx" include/padLink tests/scripts/abi_layout.cpp "$work" "$runner" >"$stem.layout"
echo "wrote $stem.abi, .toolchain, .symbols and .layout; review them with git diff and commit them"
