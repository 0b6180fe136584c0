# SPDX-License-Identifier: MIT
# Cross build for 64-bit Arm (arm64) Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries installed through multiarch
# (dpkg --add-architecture arm64; scripts/setup_arm64.sh installs both).
# Used by the arm64 preset: cmake --preset arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries of the target come from the multiarch folders
# (/usr/include, /usr/lib/aarch64-linux-gnu) and the cross toolchain's own
# (/usr/aarch64-linux-gnu); programs run during the build are the build
# machine's. Debian's CMake searches lib/<CMAKE_LIBRARY_ARCHITECTURE> first,
# so an amd64 library of the same name is never picked.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for arm64 (the .pc files in /usr/lib/aarch64-linux-gnu).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
