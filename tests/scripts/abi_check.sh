#!/usr/bin/env bash
# Compares the ABI of the built library with the baseline in the repository
# (written by scripts/abi_baseline.sh) through abidiff. Only types declared in
# the public headers count, so changes inside the C++ standard library or the
# build machine's paths do not. Any difference fails, with what to do.
# usage: abi_check.sh LIBRARY PUBLIC_HEADERS_DIR BASELINE
set -uo pipefail
library=$1 headers=$2 baseline=$3
command -v abidiff >/dev/null ||
  { echo "abidiff is not installed: run scripts/setup.sh (Debian package abigail-tools)"; exit 1; }
soname=$(basename "$baseline" .abi)
[ -f "$baseline" ] ||
  { echo "no ABI baseline $baseline: after raising the SOVERSION on purpose, write it with scripts/abi_baseline.sh"; exit 1; }
readelf -S "$library" | grep -q '\.debug_info' ||
  { echo "$library has no debug information; the ABI check needs a build with -g (the default preset)"; exit 1; }

report=$(abidiff --no-show-locs --headers-dir2 "$headers" "$baseline" "$library")
status=$?
if [ "$status" -eq 0 ]; then
  echo "ABI of $library matches $baseline"
  exit 0
fi
echo "$report"
# abidiff's status is a bit field: 1 error, 2 usage error, 4 ABI change, 8 incompatible change.
if (( status & 3 )); then
  echo "abidiff could not compare $library with $baseline (status $status)"
  exit 1
fi
cat <<TEXT

ABI CHANGE: $library no longer matches the baseline $baseline (report above).
- If the report lists only added functions or variables, the change is compatible:
  accept it by writing the baseline again with scripts/abi_baseline.sh, commit the
  new $baseline, and raise the minor version in CMakeLists.txt (project VERSION).
- Anything else (a removed or changed function or variable, a type whose size or
  members changed, a changed enumerator value) breaks every host built against
  $soname. Undo the change, or start a new ABI: raise the major version in
  CMakeLists.txt, which is the SOVERSION (libpadLink.so.N) and renames the runtime
  package to libpadlinkN, then write its baseline with scripts/abi_baseline.sh.
TEXT
exit 1
