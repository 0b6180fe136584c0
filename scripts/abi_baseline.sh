#!/usr/bin/env bash
# Writes the ABI baseline of libpadLink (abi/libpadLink.so.N.abi) from the
# default preset's build, which carries debug information. Run it to accept a
# compatible addition or after raising the SOVERSION, then commit the file;
# the test abiMatchesBaseline compares every build with it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target padLink
library=build/default/$(readelf -d build/default/libpadLink.so | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
mkdir -p abi
# Locations as file names only (no paths of this machine, no build folder):
# abidiff's --headers-dir tells the public types from the rest by the header
# a type is declared in, and counts a type with no location as private, so a
# baseline without locations would hide every change. Type ids are hashes, so
# that a new baseline differs from the old one only where the ABI does.
abidw --short-locs --no-corpus-path --no-comp-dir-path --type-id-style hash \
      --out-file "abi/$(basename "$library").abi" "$library"
echo "wrote abi/$(basename "$library").abi; review it with git diff and commit it"
