#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the kit needs, only those that are missing.
# The same names hold on Debian 12, 13 and testing: no compiler or LLVM
# version is written down, each release's default is taken.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config   # toolchain
  libgtest-dev libgmock-dev libbenchmark-dev     # tests and benchmarks
  libcli11-dev nlohmann-json3-dev                # padlink's command line and JSON output
  clang libclang-rt-dev                          # fuzzing: libFuzzer of the release's default clang
  libserialport-dev libboost-dev                 # peer libraries in the benchmarks
  dpkg-dev file binutils lintian                 # Debian packages (dpkg-shlibdeps, lintian), nm
  abigail-tools                                  # the library's ABI against its baseline (abidw, abidiff)
  qemu-system-x86 busybox-static cpio            # the rig on the kernel's own serial drivers
  qemu-system-arm                                # the same rig on an arm64 guest (scripts/arm64_guest.sh)
  xz-utils zstd                                  # its kernel modules, packed either way
  help2man bash-completion man-db                # padlink's man page and completion
  tmux                                           # a terminal for the tests of monitor --keys
  python3 python3-serial                         # pyserial: a host not written here, for the tests of peripheral, tap and replay
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The package and ABI tests need these programs; say so here, not as a skip later.
for tool in lintian:lintian abidw:abigail-tools abidiff:abigail-tools dpkg-shlibdeps:dpkg-dev; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "scripts/setup.sh: ${tool%%:*} is missing; install the Debian package ${tool#*:}" >&2; exit 1; }
done
# The distribution's kernel and udev for that rig, unpacked into build/kernel once,
# and their arm64 builds (with arm64's busybox) into build/kernel-arm64 once arm64
# is a foreign architecture here (scripts/setup_arm64.sh adds it).
"$(dirname "$0")/fetch_kernel.sh"
if dpkg --print-foreign-architectures | grep -qx arm64; then
  "$(dirname "$0")/fetch_kernel.sh" build/kernel-arm64 arm64
fi
