#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes padlink's man page from the program itself: help2man turns
# `padlink --help` and `--version` into the page, and every subcommand's own
# --help becomes a section of it, so the page cannot drift from the options.
# The exit statuses and the latency-timer advice come from man-sections.txt.
# A padlink built for another architecture (the arm64 cross build) runs
# through RUNNER, a user-mode emulator; its help is the same on every one.
# usage: make_manpage.sh PADLINK OUTPUT.1 [RUNNER]
set -euo pipefail
padlink=$1 output=$2 runner=${3:-}
built=$padlink
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
include=$work/include
if [ -n "$runner" ]; then
  # help2man runs the program it is given: a wrapper that runs it through RUNNER
  printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$runner" "$padlink" >"$work/padlink"
  chmod +x "$work/padlink"
  padlink=$work/padlink
fi
# The page indents the help it quotes by 10 columns: the help is wrapped to
# leave that room in 80.
export COLUMNS=70
{
  echo "[COMMANDS]"
  # every subcommand that padlink --help lists
  for command in $("$padlink" --help | awk '/^Subcommands:$/ { s = 1; next } /^[^ ]/ { s = 0 } s && /^  [^ ]/ { print $1 }'); do
    echo ".SS padlink $command"
    echo ".nf"
    # roff reads a leading dot or quote as a request; backslashes as escapes
    # (and the usage line names the program as it is installed, not this path)
    "$padlink" "$command" --help | sed -e "s#$padlink#padlink#g" -e "s#$built#padlink#g" -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
    echo ".fi"
  done
  cat "$here/man-sections.txt"
} > "$include"
help2man --no-info --name "serial link host: list ports, monitor a peripheral, tap and replay its traffic, self-test the link" \
  --section 1 --include "$include" --output "$output" "$padlink"
