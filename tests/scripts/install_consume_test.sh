#!/usr/bin/env bash
# Installs the library into a staging prefix, builds the outside host against
# it through the CMake package and through pkg-config, runs both, and checks
# the Debian packages that CPack makes.
# usage: install_consume_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
stage="$work/stage"
cmake --install "$build" --prefix "$stage" --component runtime >/dev/null
cmake --install "$build" --prefix "$stage" --component dev >/dev/null
libdir=$(dirname "$(find "$stage" -name 'libpadLink.so' -print -quit)")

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

echo "== Debian packages"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
runtime=$(ls "$work"/deb/libpadlink1_*.deb)
dev=$(ls "$work"/deb/libpadlink-dev_*.deb)
# Listings are read whole first: grep -q stopping early would break the pipe.
runtime_files=$(dpkg-deb -c "$runtime")
dev_files=$(dpkg-deb -c "$dev")
runtime_control=$(dpkg-deb --ctrl-tarfile "$runtime" | tar -t)
grep -q 'libpadLink.so.1 ->' <<<"$runtime_files"
! grep -q 'include/' <<<"$runtime_files"
grep -q 'include/padLink/padLinkDriver.h' <<<"$dev_files"
grep -q 'padLinkConfig.cmake' <<<"$dev_files"
grep -q 'pkgconfig/padLink.pc' <<<"$dev_files"
grep -q 'libpadLink.so ->' <<<"$dev_files"
grep -q 'libc6' <<<"$(dpkg-deb -f "$runtime" Depends)"
grep -q 'libpadlink1 (= ' <<<"$(dpkg-deb -f "$dev" Depends)"
grep -q shlibs <<<"$runtime_control"
echo "install and packages ok"
