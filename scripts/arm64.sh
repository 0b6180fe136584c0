#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kit for arm64 boards, made and checked on this x86-64 machine:
#   build     the arm64 preset (toolchain file cmake/toolchains/aarch64-linux-gnu.cmake):
#             the library, padlink, the virtual peripheral, streamprobe with the
#             simulated SDK and the test programs, with no compiler warning, each
#             program and library built for AArch64;
#   packages  libpadlink1, libpadlink-dev and padlink-tools (with their -dbgsym)
#             for arm64 from CPack, dependencies from dpkg-shlibdeps, judged by
#             lintian and installed into a throwaway arm64 dpkg root
#             (tests/scripts/debian_packages_test.sh);
#   abi       the arm64 library against its own baseline, abi/aarch64-linux-gnu/;
#   unsigned  char is unsigned on arm64: the tests of byte handling (check byte,
#             frames, every byte value through the link, the monitor's views),
#             built on this machine with -funsigned-char and run here on real
#             pseudo-terminals.
# The arm64 test programs themselves run inside an arm64 guest
# (scripts/arm64_guest.sh), not under a user-mode emulator here, which does not
# pass terminal ioctls on faithfully.
# With part names as arguments, runs only those parts. Each part says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("${@:-build packages abi unsigned}")
read -ra parts <<<"${parts[*]}"

scripts/setup.sh
scripts/setup_arm64.sh

build=build/arm64
triplet=aarch64-linux-gnu

build_part() {
  cmake --preset arm64 >/dev/null
  # The log is judged as well as the status: a compiler warning fails the part.
  # (A build that has nothing to do shows none; CI builds afresh.)
  cmake --build --preset arm64 2>&1 | tee "$build/build.log"
  if grep -E 'warning[:[]' "$build/build.log"; then
    echo "arm64: the cross build has compiler warnings (above)"
    return 1
  fi
  local expected=(libpadLink.so.1 tools/padlink/padlink demo/streamprobe demo/libTarvic-general.so
                  tests/linkDriverTest tests/kernel/guestAgent)
  local file wrong=()
  for file in "${expected[@]}"; do
    [ -e "$build/$file" ] || { echo "arm64: $build/$file was not built"; return 1; }
  done
  # Every program and shared library of the build (CMake's own probes aside).
  while read -r file; do
    [ "$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')" = AArch64 ] || wrong+=("$file")
  done < <(find "$build" -path "$build/CMakeFiles" -prune -o -path "$build/tests/debian-check" -prune -o \
                -type f \( -perm -u+x -o -name '*.so*' \) -print | while read -r candidate; do
             [ "$(head -c 4 "$candidate" | od -An -c | tr -d ' ')" != '177ELF' ] || echo "$candidate"
           done)
  ((${#wrong[@]} == 0)) || { echo "arm64: not built for AArch64: ${wrong[*]}"; return 1; }
  echo "arm64: every program and library built for AArch64, no compiler warning"
}

packages_part() {
  tests/scripts/debian_packages_test.sh "$PWD" "$PWD/$build" "$PWD/$build/tests/debian-check"
}

abi_part() {
  local library runner
  library=$build/$(readelf -d "$build/libpadLink.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  runner=$(sed -n 's/^PADLINK_TARGET_RUNNER:[A-Z]*=//p' "$build/CMakeCache.txt")
  tests/scripts/abi_check.sh --runner "$runner" "$library" include/padLink \
    "abi/$triplet/$(basename "$library").abi" "$triplet-g++"
}

# Test programs whose cases handle raw bytes, and the fuzz target that
# replays frames into streamprobe's callbacks.
unsigned_programs=(libraryInterfaceTest linkDriverTest dlopenHostTest virtualPeripheralTest padlinkToolTest
                   padlinkMonitorTest)
unsigned_part() {
  local dir=build/unsigned-char program names=()
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-funsigned-char \
        -DPADLINK_BUILD_BENCH=OFF -DPADLINK_INSTALL=OFF >/dev/null
  cmake --build "$dir" -j2 --target "${unsigned_programs[@]}" frameCallbacksReplay
  # Their cases by the names ctest gives them (Suite.Case, which CMake 3.25
  # follows with "  # GetParam() = ..." for a parameterised case), each in a
  # process of its own.
  for program in "${unsigned_programs[@]}"; do
    mapfile -t -O "${#names[@]}" names < <("$dir/tests/$program" --gtest_list_tests |
                                            awk '/^[^ ]/ { suite = $1; next } { print suite $1 }')
  done
  names+=(fuzzReplay_frameCallbacks)
  echo "${#names[@]} tests with char unsigned"
  ctest --test-dir "$dir" -j2 --timeout 300 --output-on-failure \
        -R "^($(printf '%s\n' "${names[@]}" | sed 's/\./\\./g' | paste -sd'|'))( |\$)"
}

for part in "${parts[@]}"; do
  declare -F "${part}_part" >/dev/null || { echo "arm64: no part '$part' (build, packages, abi, unsigned)"; exit 2; }
done
for part in "${parts[@]}"; do
  started=$SECONDS
  echo "=== arm64: $part"
  # In a subshell of its own, where a failing command ends the part.
  set +e
  (set -e; "${part}_part")
  result=$?
  set -e
  echo "=== arm64: $part took $((SECONDS - started)) s, exit $result"
  ((result == 0)) || exit "$result"
done
