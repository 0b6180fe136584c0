#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages with CPack as a maintainer does, has lintian judge
# them, installs them with dpkg into a throwaway root (a dpkg database that
# knows only the system libraries they depend on), checks where every file
# lands, builds the outside host against the installed CMake package and
# pkg-config file, runs it and padlink from there, then removes the packages
# and checks that nothing is left behind.
# Packages of a cross build (the arm64 preset) go through the same steps in a
# root of their architecture. Built for a machine this one is not, the hosts
# are built with the cross compiler and checked for that machine, not run;
# padlink's version and help, which touch no serial line, run through the
# user-mode emulator that wrote its man page.
# usage: debian_packages_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
command -v lintian >/dev/null ||
  { echo "lintian is not installed: run scripts/setup.sh (Debian package lintian)"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }

echo "== a control field takes any value"
# dpkg-shlibdeps may give alternatives ("a | b"); no character may be read as syntax.
mkdir -p "$work/field/DEBIAN"
printf 'Package: p\nDepends: old\nDescription: short\n long\n' >"$work/field/DEBIAN/control"
value='liba1 (>= 1.0) | libb1, libc1 & \1 /x/ $HOME'"'"
(source "$src/cmake/debian/finish_packages.sh" && set_field "$work/field" Depends "$value")
test "$(cat "$work/field/DEBIAN/control")" = "$(printf 'Package: p\nDepends: %s\nDescription: short\n long' "$value")" ||
  fail "set_field: $(cat "$work/field/DEBIAN/control")"

echo "== packages"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
packages=("$work"/deb/*.deb "$work"/deb/*.ddeb)
file_of() { ls "$work"/deb/"$1"_*.*deb; }
for package in libpadlink1 libpadlink-dev padlink-tools libpadlink1-dbgsym padlink-tools-dbgsym; do
  file_of "$package" >/dev/null || fail "no package $package"
done
names=()
for file in "${packages[@]}"; do names+=("$(dpkg-deb -f "$file" Package)"); done
echo "${names[*]}"

echo "== architecture"
arch=$(dpkg-deb -f "$(file_of libpadlink1)" Architecture)
native=$(dpkg --print-architecture)
# (dpkg-architecture warns that the C compiler is not that architecture's)
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
foreign=false
[ "$arch" = "$native" ] || foreign=true
echo "$arch packages ($multiarch) on $native"
for file in "${packages[@]}"; do
  test "$(dpkg-deb -f "$file" Architecture)" = "$arch" || fail "$file is not for $arch"
done

echo "== lintian"
# Its notice about running as root goes to standard error; any tag is a failure.
tags=$(lintian --fail-on error,warning "${packages[@]}" 2>/dev/null) || fail "lintian: $tags"
[ -z "$tags" ] || fail "lintian: $tags"

echo "== control fields"
runtime=$(file_of libpadlink1)
runtime_control=$(dpkg-deb --ctrl-tarfile "$runtime" | tar -t)
# The linker cache comes from libc-bin's trigger: no maintainer scripts.
grep -qx './triggers' <<<"$runtime_control" || fail "no triggers file"
grep -qx 'activate-noawait ldconfig' <(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers) || fail "no ldconfig trigger"
! grep -qE 'post(inst|rm)|pre(inst|rm)' <<<"$runtime_control" || fail "maintainer scripts: $runtime_control"
version=$(dpkg-deb -f "$runtime" Version)
test "$(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs)" = "libpadLink 1 libpadlink1 (>= $version)"
grep -q "libpadlink1 (>= $version)" <<<"$(dpkg-deb -f "$(file_of padlink-tools)" Depends)" || fail "padlink-tools Depends"
grep -q "libc6 (>= " <<<"$(dpkg-deb -f "$(file_of padlink-tools)" Depends)" || fail "padlink-tools Depends"
test "$(dpkg-deb -f "$(file_of libpadlink-dev)" Depends)" = "libpadlink1 (= $version)"

echo "== dpkg -i into a throwaway root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/available"
# The database knows the packages they depend on from outside the kit (their
# records copied from this system's), so dpkg checks the Depends fields.
mapfile -t outside < <(for file in "${packages[@]}"; do dpkg-deb -f "$file" Depends | tr ',' '\n'; done |
                       sed -e 's/([^)]*)//' -e 's/ //g' | grep -v '^$' | grep -v padlink | sort -u)
# Named with the packages' architecture: this machine may have a library in
# two (multiarch), and another architecture's are those it has that way.
outside=("${outside[@]/%/:$arch}")
dpkg-query -s "${outside[@]}" >"$root/var/lib/dpkg/status"
for installed in $(dpkg-query -W -f='${binary:Package}\n' "${outside[@]}"); do
  touch "$root/var/lib/dpkg/info/$installed.list"
done
dpkg_root() { dpkg --root="$root" --log="$work/dpkg.log" "$@"; }
! $foreign || dpkg_root --add-architecture "$arch"
dpkg_root -i "${packages[@]}" >"$work/dpkg-install.txt" || { cat "$work/dpkg-install.txt"; fail "dpkg -i"; }

echo "== where the files land"
libdir=$root/usr/lib/$multiarch
test -f "$libdir/libpadLink.so.$version"
test "$(readlink "$libdir/libpadLink.so.1")" = "libpadLink.so.$version"
test "$(readlink "$libdir/libpadLink.so")" = libpadLink.so.1
test -f "$libdir/cmake/padLink/padLinkConfig.cmake"
test -f "$libdir/pkgconfig/padLink.pc"
test -f "$root/usr/include/padLink/padLinkDriver.h"
test -f "$root/usr/bin/padlink"
for name in "${names[@]}"; do
  if [[ $name == *-dbgsym ]]; then
    test "$(readlink "$root/usr/share/doc/$name")" = "${name%-dbgsym}"
  else
    test -f "$root/usr/share/doc/$name/copyright"
    test -f "$root/usr/share/doc/$name/changelog.gz"
  fi
done
# Every file lies in a folder Debian has for its kind; none directly in /usr/lib.
misplaced=$(find "$root" -path "$root/var" -prune -o ! -type d -printf '/%P\n' |
  grep -vE "^/usr/(lib/$multiarch/|lib/debug/\.build-id/|include/padLink/|bin/|share/(doc|man/man1|bash-completion/completions)/)" || true)
[ -z "$misplaced" ] || fail "files outside Debian's folders: $misplaced"
# Stripped binaries whose debug information sits at their build ID.
for binary in "$libdir/libpadLink.so.$version" "$root/usr/bin/padlink"; do
  ! readelf -S "$binary" | grep -q '\.debug_info' || fail "$binary carries debug information"
  id=$(readelf -n "$binary" | sed -n 's/.*Build ID: //p')
  debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information for $binary at $debug"
done

echo "== the installed CMake package and pkg-config file"
cxx=g++ cross=()
if $foreign; then
  cxx=$multiarch-g++ # Debian's cross compiler for that architecture
  cross=(-DCMAKE_TOOLCHAIN_FILE="$(cache CMAKE_TOOLCHAIN_FILE)")
fi
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
host_runs() { # HOST: runs where it was built for; elsewhere it must be built for that machine
  if $foreign; then
    test "$(machine "$1")" = "$(machine "$libdir/libpadLink.so.$version")" || fail "$1 is built for $(machine "$1")"
    echo "$(basename "$1") built for $(machine "$1"); it runs on that machine"
  else
    LD_LIBRARY_PATH="$libdir" "$1"
  fi
}
cmake -S "$src/tests/consumer" -B "$work/cmake-host" -G Ninja "${cross[@]}" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
host_runs "$work/cmake-host/host"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/pc-host" "$src/tests/host/host.cpp" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs padLink) -lutil -pthread
host_runs "$work/pc-host"

echo "== padlink-tools"
bin=$root/usr/bin
if $foreign; then
  # padlink as the completion finds it on PATH, run through the emulator
  runner=$(cache PADLINK_TARGET_RUNNER)
  [ -n "$runner" ] || fail "the build names no emulator for $arch programs (PADLINK_TARGET_RUNNER; Debian package qemu-user)"
  bin=$work/emulated
  mkdir -p "$bin"
  printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$runner" "$root/usr/bin/padlink" >"$bin/padlink"
  chmod +x "$bin/padlink"
fi
LD_LIBRARY_PATH="$libdir" "$bin/padlink" --version | grep -qF "$version"
# The page renders and covers every subcommand, the exit statuses and the timer.
page=$(MANWIDTH=100 man -l "$root/usr/share/man/man1/padlink.1.gz" 2>/dev/null)
for heading in 'padlink ports' 'padlink monitor' 'padlink loopback' 'padlink peripheral' \
               'padlink udev-rule' 'EXIT STATUS' 'LATENCY TIMER' '--all' '--linger' '--reply-wait' '--show' '--payload'; do
  grep -qF -- "$heading" <<<"$page" || fail "man page lacks: $heading"
done
# In ASCII, so that a character is a byte to awk (newer groff hyphenates with U+2010).
wide=$(MANWIDTH=80 man -E ascii -l "$root/usr/share/man/man1/padlink.1.gz" 2>/dev/null | awk 'length > 80')
[ -z "$wide" ] || fail "man page lines past 80 columns: $wide"
# The completion offers the subcommands, and options after ports (it asks the
# packaged padlink's own --help).
completions=$(PATH="$bin:$PATH" LD_LIBRARY_PATH="$libdir" bash -c 'source /usr/share/bash-completion/bash_completion
  source "$1"
  complete_line() { COMP_LINE=$1; COMP_POINT=${#1}; read -ra COMP_WORDS <<<"$1"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
                    COMPREPLY=(); _padlink; echo "${COMPREPLY[*]}"; }
  complete_line "padlink mo"
  complete_line "padlink ports --a"' _ "$root/usr/share/bash-completion/completions/padlink")
test "$(head -n 1 <<<"$completions")" = monitor
test "$(tail -n 1 <<<"$completions")" = --all

echo "== dpkg -r leaves nothing behind"
dpkg_root -r "${names[@]}" >/dev/null
left=$(cd "$root" && find . -mindepth 1 -path ./var -prune -o -print)
[ -z "$left" ] || fail "left behind: $left"
leftover_records=$(find "$root/var/lib/dpkg/info" -name '*padlink*')
[ -z "$leftover_records" ] || fail "dpkg still has: $leftover_records"
! grep -q '^Package: .*padlink' "$root/var/lib/dpkg/status" || fail "dpkg's status still has the packages"
echo "Debian packages ok"
