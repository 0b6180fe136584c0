#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# Runs a GoogleTest program inside the rig's guest as ctest runs it on the
# build machine: each test in a process of its own, so each starts with a
# freshly loaded library and a link that was never started. Prints the output
# of every test that fails, one line per skipped test, and a summary; exits 1
# when a test failed.
# usage: run_test_program.sh PROGRAM
program=$1
# Tests that need programs of a full system that the guest lacks: nm (a
# build machine's tool), ldd, perl, GNU env's --ignore-signal, util-linux's
# setpriv, bash (process substitution, trap in the tests of how padlink ends),
# a sleep that runs under another name (busybox's applets go by theirs),
# python3 with pyserial (the host programs not written here of tap, replay and
# the peripheral's test bench), ldd (a copy of a program for an ordinary user,
# tests/support/otherUser.h).
not_here=$(printf '%s:' \
  LibraryInterface.ExportsExactlyTheInterface \
  LibraryInterface.ObjectsUnderSeveralNamesHaveOneStrongNameAndWeakAliases \
  PadlinkPorts.AnUnprivilegedProbeLeavesPortsOthersMayHoldAlone \
  PadlinkMonitor.APortModemManagerHoldsIsExplained \
  PadlinkMonitor.PermissionDeniedNamesTheGroupToJoin \
  PadlinkMonitor.BusyPortNamesTheProcessHoldingIt \
  PadlinkUdevRule.InstallWritesTheRuleReloadsUdevAndTriggersTheDevice \
  PadlinkUdevRule.InstallAsAnOrdinaryUserSaysItNeedsRoot \
  Cases/PadlinkProbeLateHolder.IsLeftAlone/ExclusiveWithoutAdminRights \
  'Ways/PadlinkMonitorEnd.*' \
  'Programs/ClosedOutput.*' \
  'StopSignalsIgnoredAtStart.*' \
  PadlinkMonitorWait.SaysWhyADeviceThatAppearedDoesNotOpen \
  'Devices/PadlinkMonitorRefusal.*' \
  PadlinkMonitorSerialConsole.ATerminalWithAGettyNamesTheGettyToStop \
  PadlinkMonitorSharedPort.WarnsOfAnotherProcessWithThePortOpen \
  PadlinkTap.PassesEveryByteAndALineRateStreamBothWaysAndRecordsThem \
  PadlinkTap.RecordsEachAnswerBeforeTheRequestThatFollowsIt \
  'PadlinkTapReplug.*' \
  PadlinkReplay.ACaptureOfTheTapGivesTheSameHostTheSameAnswers \
  PadlinkReplay.AnswersNoSoonerThanTheCaptureDid \
  'Modes/PadlinkReplayChangedHost.*' \
  PeripheralBenchOutsideHost.PyserialIsAnsweredByRulesAndSeesAnUnplug \
  'Users/HostsOfOneUser.*/OrdinaryUser' \
  'Users/PeripheralBench.*/OrdinaryUser')
tests=$("$program" --gtest_list_tests --gtest_filter="-$not_here" | awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')
[ -n "$tests" ] || { echo "run_test_program: $program lists no test"; exit 1; }
passed=0 skipped=0 failed=0
for test in $tests; do
  # GoogleTest's mark of a skipped test, passed on as it is, would make ctest
  # take the rig's whole test for skipped.
  output=$("$program" --gtest_filter="$test" 2>&1)
  status=$?
  output=$(printf '%s\n' "$output" | sed 's/\[  SKIPPED \]/[ skipped ]/')
  if [ $status -ne 0 ]; then
    failed=$((failed + 1))
    printf 'failed: %s (exit %d)\n%s\n' "$test" "$status" "$output"
  elif printf '%s\n' "$output" | grep -q '\[ skipped \] '"$test"; then
    skipped=$((skipped + 1))
    echo "skipped: $test: $(printf '%s\n' "$output" | grep -m 1 -B 1 '\[ skipped \]' | head -n 1)"
  else
    passed=$((passed + 1))
  fi
done
echo "$(basename "$program"): $passed passed, $skipped skipped, $failed failed"
[ $failed -eq 0 ]
