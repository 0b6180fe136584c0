#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the examples marked in README.md and docs/*.md (<!-- example: FILE -->
# or <!-- example-output: NAME --> before a fenced block), and for each example
# NAME builds it with its own build commands (NAME.build.sh, which makes
# ./NAME) against this build, runs it against a freshly started virtual
# peripheral and compares what it prints with the output shown (NAME.expected).
# A file name marked twice, in one document or in two, is an error: the second
# block would silently replace the first.
# usage: readme_examples_test.sh SOURCE_DIR BUILD_DIR WORK_DIR PADLINK
set -euo pipefail
src=$1 build=$2 work=$3 padlink=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Each marked block into a file of its name (outputs as NAME.expected).
awk '
  /^<!-- example: .* -->$/        { file = $3 }
  /^<!-- example-output: .* -->$/ { file = $3 ".expected" }
  /^<!-- example(-output)?: .* -->$/ {
    if (file in markedIn) {
      printf "%s marks %s again (first in %s)\n", FILENAME, file, markedIn[file]
      exit 1
    }
    markedIn[file] = FILENAME; next
  }
  /^```/ && file != "" && !inside { inside = 1; printf "" > file; next }
  /^```/ && inside                { inside = 0; close(file); file = ""; next }
  inside                          { print > file }
' "$src/README.md" "$src"/docs/*.md
for needed in hello.cpp hello.build.sh hello.expected host.cpp host.build.sh host.expected; do
  [ -s "$needed" ] || { echo "README.md and docs/*.md have no example block '$needed'"; exit 1; }
done
# Every marked program is built and run: it needs its build commands and its output.
for program in *.cpp; do
  for needed in "${program%.cpp}.build.sh" "${program%.cpp}.expected"; do
    [ -s "$needed" ] || { echo "the example $program has no block '$needed' beside it"; exit 1; }
  done
done

# The documents' KIT is a clone built in build/default: point it at this one.
mkdir -p kit/build
ln -s "$src/include" kit/include
ln -s "$build" kit/build/default
# The path is quoted for the shell (printf %q) and handed to awk through its
# environment, so that no character of it (| & ' \ space) is read as syntax.
kit_line="KIT=$(printf '%q' "$PWD/kit")"

peripheral_pid=
# SIGTERM, not SIGINT: a background job of a script starts with SIGINT
# ignored, and one stopped before it has exec'd padlink would keep it so.
stop_peripheral() {
  [ -n "$peripheral_pid" ] || return 0
  kill -TERM "$peripheral_pid" 2>/dev/null || true
  wait "$peripheral_pid" 2>/dev/null || true
  peripheral_pid=
}
trap stop_peripheral EXIT

# Starts a virtual peripheral of its own for example $1 and sets pty to its
# pseudo-terminal: an example's output shows a fresh peripheral's sequence numbers.
pty=
start_peripheral() {
  : >"$1.peripheral.log" # there to read before the peripheral has started
  "$padlink" peripheral >>"$1.peripheral.log" 2>&1 &
  peripheral_pid=$!
  pty=
  for _ in $(seq 300); do
    pty=$(sed -n 's|^virtual peripheral on \(/dev/pts/[0-9]*\) .*|\1|p' "$1.peripheral.log")
    [ -n "$pty" ] && break
    sleep 0.1
  done
  [ -n "$pty" ] || { echo "the peripheral named no pseudo-terminal:"; cat "$1.peripheral.log"; return 1; }
}

# Builds example $1 with its build commands and checks what it prints.
check_example() {
  local name=$1 build_script=$1.build.sh
  [ -s "$build_script" ] || { echo "example '$name' has output but no block '$build_script'"; return 1; }
  KIT_LINE=$kit_line awk '/^KIT=/ { print ENVIRON["KIT_LINE"]; next } { print }' "$build_script" >"$build_script.new"
  mv "$build_script.new" "$build_script"
  grep -qxF "$kit_line" "$build_script" || { echo "$build_script sets no KIT"; return 1; }
  echo "--- $build_script"; cat "$build_script"
  bash -euo pipefail "$build_script"

  local status=0
  start_peripheral "$name"
  "./$name" "$pty" >"$name.out" 2>"$name.err" || status=$?
  stop_peripheral
  echo "--- ./$name $pty (exit $status)"; cat "$name.out" "$name.err"
  diff -u "$name.expected" "$name.out"
  [ "$status" -eq 0 ]
}

for expected in *.expected; do
  check_example "${expected%.expected}"
done
echo "README and docs examples: each built and answered as shown"
