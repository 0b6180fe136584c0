#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the ABI check fails when the ABI changes: builds a copy of the
# library whose SerialPort has one data member more (as the kit's own build
# does, with debug information) and expects abi_check.sh to fail on it,
# naming SerialPort's new size, in the mode it picks for this toolchain and in
# its portable mode (the one another toolchain than the baseline's gets).
# usage: abi_change_test.sh SOURCE_DIR WORK_DIR CXX
set -euo pipefail
src=$1 work=$2 cxx=$3
rm -rf "$work" && mkdir -p "$work/src"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -

# One more member at the end of class SerialPort.
header=$work/src/include/padLink/serialPort.h
awk '/^class PADLINK_API SerialPort \{/ { inClass = 1 }
     inClass && /^\};/ { print "    int memberAddedByTheAbiTest = 0;"; inClass = 0 }
     { print }' "$header" >"$header.new"
mv "$header.new" "$header"
grep -q memberAddedByTheAbiTest "$header" || { echo "could not add a member to SerialPort"; exit 1; }

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
      -DPADLINK_BUILD_TOOLS=OFF -DPADLINK_BUILD_DEMO=OFF -DPADLINK_BUILD_TESTS=OFF \
      -DPADLINK_BUILD_BENCH=OFF -DPADLINK_BUILD_FUZZ=OFF -DPADLINK_INSTALL=OFF >/dev/null
cmake --build "$work/build" --target padLink >/dev/null

# The baseline of the library's current SONAME (libpadLink.so.MAJOR) for this architecture.
. "$src/tests/scripts/abi_facts.sh"
soname=$(readelf -d "$work/build/libpadLink.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
baseline=$(abi_folder "$src" "$cxx")/$soname.abi
[ -n "$soname" ] && [ -f "$baseline" ] || { echo "no ABI baseline for SONAME '$soname' at $baseline"; exit 1; }

# Runs the check in MODE and expects it to fail, naming SerialPort's growth.
expect_check_fails() { # MODE
  local report
  if report=$("$src/tests/scripts/abi_check.sh" --mode "$1" "$work/build/$soname" "$work/src/include/padLink" "$baseline" "$cxx"); then
    echo "$report"
    echo "FAIL: the ABI check ($1 mode) accepted a SerialPort with an extra data member"
    exit 1
  fi
  echo "$report"
  grep -q "ABI CHANGE" <<<"$report"
  # Both modes compare the layout of the public types.
  grep -Eq "^-size SerialPort [0-9]+ align" <<<"$report"
  grep -Eq "^\+size SerialPort [0-9]+ align" <<<"$report"
  if grep -q "exact mode" <<<"$report"; then
    grep -Eq "type size changed from [0-9]+ to [0-9]+" <<<"$report"
    grep -q "class SerialPort" <<<"$report"
    grep -q "memberAddedByTheAbiTest" <<<"$report"
  fi
  echo "the ABI check ($1 mode) reports the extra data member in SerialPort"
}
expect_check_fails auto
expect_check_fails portable
