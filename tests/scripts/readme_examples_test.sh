#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the examples marked in the README (<!-- example: FILE --> or
# <!-- example-output: NAME --> before a fenced block), builds host.cpp with the
# README's own build commands against this build, runs it against a virtual
# peripheral and compares what it prints with the README's output.
# usage: readme_examples_test.sh SOURCE_DIR BUILD_DIR WORK_DIR PADLINK
set -euo pipefail
src=$1 build=$2 work=$3 padlink=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Each marked block into a file of its name (outputs as NAME.expected).
awk '
  /^<!-- example: .* -->$/        { file = $3; next }
  /^<!-- example-output: .* -->$/ { file = $3 ".expected"; next }
  /^```/ && file != "" && !inside { inside = 1; printf "" > file; next }
  /^```/ && inside                { inside = 0; close(file); file = ""; next }
  inside                          { print > file }
' "$src/README.md"
for needed in host.cpp build.sh host.expected; do
  [ -s "$needed" ] || { echo "README has no example block '$needed'"; exit 1; }
done

# The README's KIT is a clone built in build/default: point it at this one.
mkdir -p kit/build
ln -s "$src/include" kit/include
ln -s "$build" kit/build/default
# The path is quoted for the shell (printf %q) and handed to awk through its
# environment, so that no character of it (| & ' \ space) is read as syntax.
kit_line="KIT=$(printf '%q' "$PWD/kit")"
KIT_LINE=$kit_line awk '/^KIT=/ { print ENVIRON["KIT_LINE"]; next } { print }' build.sh >build.sh.new
mv build.sh.new build.sh
grep -qxF "$kit_line" build.sh || { echo "README's build.sh sets no KIT"; exit 1; }
echo "--- build.sh"; cat build.sh
bash -euo pipefail build.sh

peripheral_pid=
cleanup() { [ -z "$peripheral_pid" ] || kill -INT "$peripheral_pid" 2>/dev/null || true; }
trap cleanup EXIT
"$padlink" peripheral >peripheral.log 2>&1 &
peripheral_pid=$!
pty=
for _ in $(seq 300); do
  pty=$(sed -n 's|^virtual peripheral on \(/dev/pts/[0-9]*\) .*|\1|p' peripheral.log)
  [ -n "$pty" ] && break
  sleep 0.1
done
[ -n "$pty" ] || { echo "the peripheral named no pseudo-terminal:"; cat peripheral.log; exit 1; }

status=0
./host "$pty" >host.out 2>host.err || status=$?
echo "--- ./host $pty (exit $status)"; cat host.out host.err
diff -u host.expected host.out
[ "$status" -eq 0 ]
echo "README examples: host built and answered as shown"
