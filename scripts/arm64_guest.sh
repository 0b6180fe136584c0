#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The suite on an arm64 machine under QEMU (qemu-system-aarch64, the virt
# board, a Cortex-A57) with the distribution's arm64 kernel and udev: the
# kernel rig's scenarios on the arm64 kernel's ftdi_sio, and every test
# program of the arm64 cross build run inside the guest (KernelRigArm64.*).
# Run after the cross build (cmake --preset arm64 && cmake --build --preset
# arm64); the rig's host side builds for this machine in build/arm64-guest.
# usage: scripts/arm64_guest.sh [CROSS_BUILD_DIR] (default build/arm64)
set -euo pipefail
cd "$(dirname "$0")/.."
cross=$(cd "${1:-build/arm64}" && pwd)
[ -x "$cross/tests/kernel/guestAgent" ] ||
  { echo "arm64_guest: no cross build in $cross; run cmake --preset arm64 && cmake --build --preset arm64" >&2; exit 1; }
command -v qemu-system-aarch64 >/dev/null ||
  { echo "arm64_guest: qemu-system-aarch64 is missing; run scripts/setup.sh" >&2; exit 1; }
scripts/fetch_kernel.sh build/kernel-arm64 arm64
cmake -S . -B build/arm64-guest -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLINK_BUILD_BENCH=OFF \
  -DPADLINK_ARM64_GUEST_BUILD="$cross" >/dev/null
cmake --build build/arm64-guest -j2 --target kernelRigArm64Test
ctest --test-dir build/arm64-guest -L arm64 -j2 --output-on-failure
