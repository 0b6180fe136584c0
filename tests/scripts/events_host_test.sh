#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the events host (tests/host/eventsHost.cpp) with plain g++ as a
# position-independent executable against the built library, or against an
# installed one through pkg-config, and runs it with the library's messages in
# each of their places: it checks the events, the open query and the version
# itself; this checks what reached standard output and error. With the
# messages anywhere but standard output, standard output holds the host's
# own lines only, through start, sends, a loss, a return and stop.
# usage: events_host_test.sh SOURCE_DIR LIBRARY_DIR WORK_DIR [pkg-config]
set -euo pipefail
src=$1 libdir=$2 work=$3 how=${4:-folder}
mkdir -p "$work"
if [ "$how" = pkg-config ]; then
  # shellcheck disable=SC2046
  g++ -std=c++17 -fPIE -pie -o "$work/eventsHost" "$src/tests/host/eventsHost.cpp" $(pkg-config --cflags --libs padLink) -lutil
else
  g++ -std=c++17 -fPIE -pie -o "$work/eventsHost" "$src/tests/host/eventsHost.cpp" \
      -I"$src/include" -L"$libdir" -lpadLink -lutil
fi

failed=0
fail() { echo "FAILED: $*"; failed=1; }

for place in standardOutput standardError none function; do
  status=0
  LD_LIBRARY_PATH="$libdir" "$work/eventsHost" "$place" >"$work/$place.out" 2>"$work/$place.err" || status=$?
  echo "== $place (exit $status)"; cat "$work/$place.out"; echo "-- standard error"; cat "$work/$place.err"
  [ "$status" -eq 0 ] || fail "$place: the host failed"
  others=$(grep -cv '^host: ' "$work/$place.out" || true)
  case $place in
    standardOutput)
      grep -qx 'open port ok' "$work/$place.out" || fail "$place: no 'open port ok' on standard output"
      grep -qx 'send data' "$work/$place.out" || fail "$place: no 'send data' on standard output"
      grep -q '^padLink: lost ' "$work/$place.err" || fail "$place: no loss on standard error" ;;
    standardError)
      [ "$others" -eq 0 ] || fail "$place: standard output holds more than the host's lines"
      grep -qx 'open port ok' "$work/$place.err" || fail "$place: no 'open port ok' on standard error"
      grep -qx 'send data' "$work/$place.err" || fail "$place: no 'send data' on standard error"
      grep -q '^padLink: lost ' "$work/$place.err" || fail "$place: no loss on standard error" ;;
    none|function)
      [ "$others" -eq 0 ] || fail "$place: standard output holds more than the host's lines"
      [ ! -s "$work/$place.err" ] || fail "$place: standard error is not empty" ;;
  esac
done
[ "$failed" -eq 0 ] && echo "events host ok in every place"
exit "$failed"
