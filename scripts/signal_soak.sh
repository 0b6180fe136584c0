#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test that stops a program with a signal ROUNDS times (default
# 200) under the tsan preset while a busy loop per core keeps the machine
# loaded, then prints for each test how often it passed, failed and hung.
# A hang is a test that ctest timed out, or one whose program did not end on
# its signal (the test's stop() gave up waiting: "Which is: -1").
#
# The tests are found by their text: each TEST in tests/ whose body names
# kill, SIGINT, SIGTERM or SIGHUP, or calls stop() in a file that does.
# Rounds run in order, JOBS tests at a time (default 2), so an interrupted
# soak (Ctrl-C) still reports the same number of rounds for every test.
#
# usage: scripts/signal_soak.sh [ROUNDS]     environment: JOBS, HANG_SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}
jobs=${JOBS:-2}
hang_seconds=${HANG_SECONDS:-300}
runner=(setarch "$(uname -m)" -R) # ThreadSanitizer's address layout, as scripts/test.sh

cmake --preset tsan >/dev/null
"${runner[@]}" cmake --build --preset tsan >/dev/null

# Suite.Name of each such test, one a line.
signal_tests() {
  grep -rlE 'kill|SIGINT|SIGTERM|SIGHUP' tests --include='*.cpp' | sort | while read -r file; do
    awk '/^(TEST|TEST_P|TEST_F)\(/ { name = $0; sub(/^[A-Z_]+\(/, "", name); sub(/\).*/, "", name)
                                     gsub(/ /, "", name); sub(/,/, ".", name); body = ""; inside = 1; next }
         inside && /^}/ { if (body ~ /kill|SIGINT|SIGTERM|SIGHUP|stop\(/) print name; inside = 0; next }
         inside { body = body $0 "\n" }' "$file"
  done
}

# Their instances in the tsan build, as ctest names them (a parameterised
# test has one per parameter: Prefix/Suite.Name/Param).
listed=$("${runner[@]}" ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: //p')
tests=()
while read -r test; do
  found=$(grep -E "(^|/)${test//./\\.}(/|$)" <<<"$listed" || true)
  if [ -z "$found" ]; then
    echo "not in the tsan build: $test"
    continue
  fi
  while read -r instance; do tests+=("$instance"); done <<<"$found"
done < <(signal_tests)
echo "${#tests[@]} tests, $rounds rounds, $jobs at a time, with a busy loop on each of $(nproc) cores"

logs=build/tsan/signal-soak
rm -rf "$logs"
mkdir -p "$logs"
busy=()
stop_busy() { ((${#busy[@]} == 0)) || kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  busy+=($!)
done

# One run of one test: pass | fail | hang in a file, and the log beside it
# when it did not pass.
run_one() {
  local round=$1 index=$2 test=$3 log="$logs/$1.$2"
  local pattern
  pattern="^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$test")\$"
  # Passed only when the pattern named exactly this one test and it passed.
  if "${runner[@]}" ctest --preset tsan --timeout "$hang_seconds" -R "$pattern" >"$log.log" 2>&1 &&
    grep -q ' 0 tests failed out of 1$' "$log.log"; then
    echo pass >"$log.result"
    rm "$log.log" # only the logs of failures and hangs are kept
  elif grep -q '\*\*\*Timeout' "$log.log" || grep -A1 'stop(' "$log.log" | grep -q 'Which is: -1'; then
    echo hang >"$log.result"
  else
    echo fail >"$log.result"
  fi
}
export -f run_one
export logs hang_seconds
export runner_text="${runner[*]}"

summary() {
  local done_rounds=0
  for ((round = 1; round <= rounds; ++round)); do
    [ "$(ls "$logs" | grep -c "^$round\..*\.result$" || true)" -eq "${#tests[@]}" ] || break
    done_rounds=$round
  done
  echo "rounds finished by every test: $done_rounds of $rounds"
  printf '%-100s %6s %6s %6s\n' test pass fail hang
  for index in "${!tests[@]}"; do
    local pass=0 fail=0 hang=0 result
    for ((round = 1; round <= done_rounds; ++round)); do
      result=$(cat "$logs/$round.$index.result")
      case $result in pass) ((++pass)) ;; fail) ((++fail)) ;; hang) ((++hang)) ;; esac
    done
    printf '%-100s %6d %6d %6d\n' "${tests[$index]}" "$pass" "$fail" "$hang"
  done
  echo "logs of the runs that did not pass: $logs"
}
soak=
trap '[ -z "$soak" ] || kill "$soak" 2>/dev/null; summary; exit 130' INT TERM

for ((round = 1; round <= rounds; ++round)); do
  for index in "${!tests[@]}"; do
    printf '%s\t%s\t%s\n' "$round" "$index" "${tests[$index]}"
  done
done | xargs -d '\n' -P "$jobs" -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r round index test <<<"$1"
  runner=($runner_text); run_one "$round" "$index" "$test"' _ &
soak=$!
wait "$soak"
summary
