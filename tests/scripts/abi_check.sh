#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ABI of the built library with the baseline in the repository
# (abi/libpadLink.so.N.*, written by scripts/abi_baseline.sh), in one of two
# modes, and says which:
# - exact: where the compiler and libabigail are those that wrote the
#   baseline (abi/*.toolchain), abidiff compares the whole ABI of the types
#   declared in the public headers. Its report depends on the toolchain (GCC 14
#   describes an unchanged destructor with a parameter GCC 12 does not), so it
#   is exact only there.
# - portable: anywhere else, the facts every toolchain agrees on: the exported
#   symbols with their versions (abi/*.symbols) and the layout of the public
#   types, their sizes, member offsets and enumerator values (abi/*.layout,
#   printed by abi_layout.cpp compiled against the headers).
# Exact mode runs the portable comparison as well. Any difference fails, with
# what to do. Each architecture has a baseline of its own (abi/ for x86-64,
# abi/<multiarch triplet>/ for another); a cross compiler's layout probe runs
# through RUNNER, a user-mode emulator.
# usage: abi_check.sh [--mode auto|exact|portable] [--runner RUNNER] LIBRARY PUBLIC_HEADERS_DIR BASELINE CXX
set -uo pipefail
mode=auto runner=
while [ $# -gt 4 ]; do
  case $1 in
    --mode) mode=$2; shift 2 ;;
    --runner) runner=$2; shift 2 ;;
    *) echo "unknown option '$1'"; exit 2 ;;
  esac
done
library=$1 headers=$2 baseline=$3 cxx=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/abi_facts.sh"

soname=$(basename "$baseline" .abi)
stem=${baseline%.abi}
for file in "$baseline" "$stem.toolchain" "$stem.symbols" "$stem.layout"; do
  [ -f "$file" ] ||
    { echo "no ABI baseline file $file: after raising the SOVERSION on purpose, write the baseline with scripts/abi_baseline.sh"; exit 1; }
done

this_toolchain=$(abi_toolchain "$cxx" | paste -sd, | sed 's/,/, /g')
baseline_toolchain=$(paste -sd, "$stem.toolchain" | sed 's/,/, /g')
chosen="asked for"
case $mode in
  auto)
    chosen="picked"
    if [ "$this_toolchain" = "$baseline_toolchain" ]; then mode=exact; else mode=portable; fi ;;
  exact|portable) ;;
  *) echo "unknown mode '$mode' (auto, exact or portable)"; exit 2 ;;
esac
if [ "$mode" = exact ]; then
  echo "ABI check, exact mode ($chosen): the baseline was written by $baseline_toolchain; this build uses $this_toolchain."
  echo "abidiff compares the whole ABI, and the exported symbols and the layout of the public types are compared too."
else
  echo "ABI check, portable mode ($chosen): the baseline was written by $baseline_toolchain; this build uses $this_toolchain."
  echo "abidiff's report is exact only under the toolchain that wrote the baseline, so this compares what every"
  echo "toolchain agrees on: the exported symbols with their versions and the layout of the public types."
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
changed=0
abi_symbols "$library" >"$work/symbols" || { echo "could not read the symbols of $library"; exit 1; }
if ! diff -u --label "baseline $soname.symbols" --label "$library" "$stem.symbols" "$work/symbols" >"$work/symbols.diff"; then
  echo "exported symbols differ (- only in the baseline, + only in this build):"
  tail -n +3 "$work/symbols.diff"
  changed=1
fi
abi_layout "$cxx" "$headers" "$here/abi_layout.cpp" "$work" "$runner" >"$work/layout" ||
  { echo "could not compile the layout probe against $headers"; exit 1; }
if ! diff -u --label "baseline $soname.layout" --label "$headers" "$stem.layout" "$work/layout" >"$work/layout.diff"; then
  echo "layout of the public types differs (- baseline, + this build):"
  tail -n +3 "$work/layout.diff"
  changed=1
fi

if [ "$mode" = exact ]; then
  command -v abidiff >/dev/null ||
    { echo "abidiff is not installed: run scripts/setup.sh (Debian package abigail-tools)"; exit 1; }
  readelf -S "$library" | grep -q '\.debug_info' ||
    { echo "$library has no debug information; the ABI check needs a build with -g (the default preset)"; exit 1; }
  report=$(abidiff --no-show-locs --headers-dir2 "$headers" "$baseline" "$library")
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "$report"
    # abidiff's status is a bit field: 1 error, 2 usage error, 4 ABI change, 8 incompatible change.
    if (( status & 3 )); then
      echo "abidiff could not compare $library with $baseline (status $status)"
      exit 1
    fi
    changed=1
  fi
fi

if [ "$changed" -eq 0 ]; then
  echo "ABI of $library matches $baseline ($mode mode)"
  exit 0
fi
cat <<TEXT

ABI CHANGE ($mode mode): $library no longer matches the baseline $baseline (report above).
- If the report lists only added functions or variables, the change is compatible:
  accept it by writing the baseline again with scripts/abi_baseline.sh, commit the
  new $stem.* files, and raise the minor version in CMakeLists.txt (project VERSION).
- Anything else (a removed or changed function or variable, a type whose size or
  members changed, a changed enumerator value) breaks every host built against
  $soname. Undo the change, or start a new ABI: raise the major version in
  CMakeLists.txt, which is the SOVERSION (libpadLink.so.N) and renames the runtime
  package to libpadlinkN, then write its baseline with scripts/abi_baseline.sh.
TEXT
exit 1
