#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the arm64 cross build and its packages need, only what is
# missing, through Debian's multiarch: arm64 is added as a foreign
# architecture, so arm64 packages install beside the machine's own.
#   - the cross compiler (g++-aarch64-linux-gnu, with its binutils);
#   - the arm64 libraries the build links: GoogleTest's static libraries
#     (libgtest-dev:arm64); CLI11 and nlohmann-json are headers only and
#     serve every architecture as installed by scripts/setup.sh;
#   - the arm64 C and C++ runtime (libstdc++6:arm64, which brings libc6 and
#     libgcc-s1): dpkg-shlibdeps reads the packages' dependencies from them;
#   - qemu-user: runs the cross-built padlink's --help for its man page.
# Run after scripts/setup.sh, which installs the rest (CMake, lintian, ...).
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
packages=(g++-aarch64-linux-gnu libgtest-dev:arm64 libstdc++6:arm64 qemu-user)
updated=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding arm64 as a foreign architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  "${sudo_cmd[@]}" apt-get update -qq
  updated=true
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $updated || "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
