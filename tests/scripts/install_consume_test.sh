#!/usr/bin/env bash
# Installs the library into a staging prefix, builds the outside host against
# it through the CMake package and through pkg-config, runs both, and checks
# the Debian packages that CPack makes: the library's two and padlink-tools
# (program, man page, completion).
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

echo "== padlink-tools"
tools=$(ls "$work"/deb/padlink-tools_*.deb)
tools_files=$(dpkg-deb -c "$tools")
grep -q '/usr/bin/padlink$' <<<"$tools_files"
grep -q 'share/man/man1/padlink.1.gz' <<<"$tools_files"
grep -q 'share/bash-completion/completions/padlink$' <<<"$tools_files"
grep -q '^libpadlink1 (= ' <<<"$(dpkg-deb -f "$tools" Depends)"
dpkg-deb -x "$tools" "$work/tools-root"
# The page renders and covers every subcommand, the exit statuses and the timer.
page=$(MANWIDTH=100 man -l "$work/tools-root/usr/share/man/man1/padlink.1.gz" 2>/dev/null)
for heading in 'padlink ports' 'padlink monitor' 'padlink loopback' 'padlink peripheral' \
               'EXIT STATUS' 'LATENCY TIMER' '--all' '--linger' '--reply-wait' '--show' '--payload'; do
  grep -qF -- "$heading" <<<"$page" || { echo "man page lacks: $heading"; exit 1; }
done
# The completion offers the subcommands and options that the packaged padlink's
# --help lists (it asks the program itself).
completions=$(PATH="$work/tools-root/usr/bin:$PATH" LD_LIBRARY_PATH="$libdir" bash -c 'source /usr/share/bash-completion/bash_completion
  source "$1"
  complete_line() { COMP_LINE=$1; COMP_POINT=${#1}; read -ra COMP_WORDS <<<"$1"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
                    COMPREPLY=(); _padlink; echo "${COMPREPLY[*]}"; }
  complete_line "padlink mo"
  complete_line "padlink ports --a"' _ "$work/tools-root/usr/share/bash-completion/completions/padlink")
test "$(head -n 1 <<<"$completions")" = monitor
test "$(tail -n 1 <<<"$completions")" = --all
echo "install and packages ok"
