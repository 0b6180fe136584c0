#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the library into a staging prefix, builds the outside host against
# it through the CMake package and through pkg-config, and runs both. The
# Debian packages have a test of their own (debian_packages_test.sh).
# usage: install_consume_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
stage="$work/stage"
cmake --install "$build" --prefix "$stage" --component runtime >/dev/null
cmake --install "$build" --prefix "$stage" --component dev >/dev/null
# Debian's multiarch folder, as the packages have it.
libdir=$stage/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

echo "== installed files"
(cd "$stage" && find . -type f -o -type l | sort)
test -L "$libdir/libpadLink.so"
test -e "$libdir/libpadLink.so.1"
test -f "$stage/include/padLink/padLinkDriver.h"
test -f "$stage/include/padLink/serialPort.h"

echo "== CMake package"
cmake -S "$src/tests/consumer" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-host/host"

echo "== pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-host" "$src/tests/host/host.cpp" $(pkg-config --cflags --libs padLink) -lutil -pthread
LD_LIBRARY_PATH="$libdir" "$work/pc-host"
test -f "$stage/include/padLink/linkEvents.h"
test -f "$stage/include/padLink/version.h"
"$src/tests/scripts/events_host_test.sh" "$src" "$libdir" "$work/events-host" pkg-config

echo "install ok"
