#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs the rig's guest: busybox, the kernel's USB serial and gadget modules, the
# distribution's udev (udevadm, which also runs as systemd-udevd, with the
# rules that name serial devices), the given programs, every shared library
# these load (ldd follows the libraries' own needs too), the accounts of a
# Debian system, init.sh as /init, and gadget.sh, which plugs USB serial
# devices into the dummy USB controller.
# With --arch, a guest of another architecture (arm64): its programs cannot
# run here, so their libraries are found by what the programs name (readelf)
# in that architecture's multiarch folders, and busybox is the one
# scripts/fetch_kernel.sh fetched into KERNEL_DIR.
# With --suite (a build of that other architecture), the guest also holds the
# build's test programs with every program and library of the build, stripped,
# and the source tree's files, all at the same paths as here, since the test
# programs name them so; /suite/programs lists the test programs. The library
# they load is the one the build's libpadlink1 package holds, once made.
# usage: build_initramfs.sh [--arch ARCH [--suite BUILD_DIR]] KERNEL_DIR OUTPUT.cpio.gz PROGRAM...
set -euo pipefail
arch=$(dpkg --print-architecture) suite_build=
if [ "${1:-}" = --arch ]; then
  arch=$2
  shift 2
fi
if [ "${1:-}" = --suite ]; then
  suite_build=$(cd "$2" && pwd)
  shift 2
fi
foreign=false
[ "$arch" = "$(dpkg --print-architecture)" ] || foreign=true
kernel_dir=$1 output=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
tools=(cpio gzip)
if $foreign; then tools+=(readelf dpkg-architecture); else tools+=(busybox ldd); fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "kernel rig: '$tool' is missing; run scripts/setup.sh" >&2; exit 1; }
done
fetch_hint="run scripts/setup.sh"
! $foreign || fetch_hint="run scripts/fetch_kernel.sh \"\" $arch"
[ -f "$kernel_dir/vmlinuz" ] || { echo "kernel rig: no kernel in $kernel_dir; $fetch_hint" >&2; exit 1; }
[ -x "$kernel_dir/udev/udevadm" ] || { echo "kernel rig: no udev in $kernel_dir; $fetch_hint" >&2; exit 1; }
if $foreign; then busybox_binary=$kernel_dir/busybox; else busybox_binary=$(command -v busybox); fi
[ -x "$busybox_binary" ] || { echo "kernel rig: no busybox in $kernel_dir; $fetch_hint" >&2; exit 1; }
file -L "$busybox_binary" | grep -q 'statically linked' ||
  { echo "kernel rig: $busybox_binary is not static; install busybox-static" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,lib,lib64,lib/modules,lib/systemd,lib/udev/rules.d,etc/udev/rules.d,proc,sys,dev,run,tmp}
chmod 755 "$root"
chmod 1777 "$root/tmp"
cp "$busybox_binary" "$root/bin/busybox"
cp "$kernel_dir"/modules/*.ko "$root/lib/modules/"
install -m 755 "$here/init.sh" "$root/init"
install -m 755 "$here/gadget.sh" "$root/bin/gadget.sh"
cp "$kernel_dir"/udev/*.rules "$root/lib/udev/rules.d/"
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
# usr-merged as the releases are: udev from Debian 13 on reads its rules from
# /usr/lib/udev/rules.d only.
mkdir -p "$root/usr"
ln -s ../lib "$root/usr/lib"
ln -s ../bin "$root/usr/bin"
# The accounts the distribution's rules name, and an ordinary user who may use
# serial ports (group dialout) as a desktop user may.
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'nobody:x:65534:65534:nobody:/nonexistent:/bin/sh' > "$root/etc/passwd"
printf '%s\n' root:x:0: tty:x:5: disk:x:6: lp:x:7: kmem:x:15: dialout:x:20:nobody cdrom:x:24: tape:x:26: \
  audio:x:29: video:x:44: input:x:101: kvm:x:102: render:x:103: sgx:x:104: nogroup:x:65534: > "$root/etc/group"
echo rig > "$root/etc/hostname"

# udevadm may load libraries of the release's systemd packages that this
# machine lacks; scripts/fetch_kernel.sh keeps those in udev/lib.
udev_libraries=$kernel_dir/udev/lib

# The folders where a program of the foreign architecture finds its
# libraries: its own run path ($ORIGIN as the loader reads it), udev's, the
# architecture's multiarch folders and the cross toolchain's.
foreign_search_path() {
  local program=$1 origin triplet
  origin=$(cd "$(dirname "$program")" && pwd)
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  readelf -d "$program" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n' | sed "s|\$ORIGIN|$origin|g"
  printf '%s\n' "$udev_libraries" "/lib/$triplet" "/usr/lib/$triplet" "/usr/$triplet/lib"
}

# Copies into the guest the loader a foreign PROGRAM names and every library
# it needs, following the libraries' own needs.
copy_foreign_libraries() {
  local program=$1 interpreter
  interpreter=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -z "$interpreter" ] || [ -e "$root$interpreter" ] || { mkdir -p "$root$(dirname "$interpreter")"; cp -L "$(foreign_find "$(basename "$interpreter")" "$program")" "$root$interpreter"; }
  local library
  for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ ! -e "$root/lib/$library" ] || continue
    local found
    found=$(foreign_find "$library" "$program")
    cp -L "$found" "$root/lib/$library"
    copy_foreign_libraries "$found"
  done
}
foreign_find() {
  local name=$1 folder
  while read -r folder; do
    [ -n "$folder" ] && [ -e "$folder/$name" ] && { echo "$folder/$name"; return; }
  done < <(foreign_search_path "$2")
  echo "kernel rig: $2 needs $name, which no $arch library folder here holds; run scripts/setup.sh" >&2
  exit 1
}

for program in "$kernel_dir/udev/udevadm" "$@"; do
  cp "$program" "$root/bin/"
  if $foreign; then
    copy_foreign_libraries "$program"
    continue
  fi
  search_path=${LD_LIBRARY_PATH:-}
  [ "$program" != "$kernel_dir/udev/udevadm" ] || search_path=$udev_libraries${search_path:+:$search_path}
  libraries=$(LD_LIBRARY_PATH=$search_path ldd "$program")
  if grep -q 'not found' <<<"$libraries"; then
    echo "kernel rig: $program needs libraries this machine lacks; run scripts/setup.sh" >&2
    grep 'not found' <<<"$libraries" >&2
    exit 1
  fi
  # Every library the program loads, under the name it asks for.
  awk '/=> \//{print $1, $3} /^\t\/lib64\//{print "-", $1}' <<<"$libraries" |
    while read -r name path; do
      if [ "$name" = - ]; then cp -L "$path" "$root$path"; else cp -L "$path" "$root/lib/$name"; fi
    done
done
# The test programs of a build: GoogleTest programs, less those that need
# what the guest lacks.
is_test_program() {
  case $(basename "$1") in
    # QEMU itself (the rig's host side is never cross-built, but say so).
    kernelRig*) return 1 ;;
  esac
  grep -qa -- '--gtest_list_tests' "$1"
}

# The build's programs and libraries, stripped, and the source tree, at the
# same paths as here.
add_suite() {
  local source=$here/../.. triplet file
  source=$(cd "$source" && pwd)
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH)
  mkdir -p "$root/suite" "$root$source"
  install -m 755 "$here/run_test_program.sh" "$root/suite/run_test_program.sh"
  (cd "$source" && { git ls-files 2>/dev/null || find . -path ./build -prune -o -path ./.git -prune -o -type f -print; } |
    cpio -pdm --quiet "$root$source")
  : > "$root/suite/programs"
  while IFS= read -r -d '' file; do
    mkdir -p "$root$(dirname "$file")"
    if [ -L "$file" ]; then cp -P "$file" "$root$file"; continue; fi
    file -b "$file" | grep -q '^ELF' || continue
    "$triplet-strip" -o "$root$file" "$file"
    chmod --reference="$file" "$root$file"
    copy_foreign_libraries "$file"
    ! is_test_program "$file" || echo "$file" >> "$root/suite/programs"
  done < <(find "$suite_build" -path '*/CMakeFiles' -prune -o \( -type f -perm -u+x -o -name '*.so*' \) -print0)
  sort -o "$root/suite/programs" "$root/suite/programs"
  use_packaged_library
}

# The library as the libpadlink1 package installs it on a board, in place of
# the build's copy that the test programs load, once the packages were made
# (scripts/arm64.sh makes them before the guest runs).
use_packaged_library() {
  local deb unpacked library
  deb=$(find "$suite_build/tests/debian-check/deb" -name "libpadlink1_*_$arch.deb" 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    echo "kernel rig: no libpadlink1 package for $arch in $suite_build; the guest loads the build's library"
    return
  fi
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  library=$(find "$unpacked" -type f -name 'libpadLink.so.*' | head -n 1)
  [ -n "$library" ] && [ -e "$root$suite_build/$(basename "$library")" ] ||
    { echo "kernel rig: $deb holds no library the build has" >&2; rm -rf "$unpacked"; exit 1; }
  cp "$library" "$root$suite_build/$(basename "$library")"
  rm -rf "$unpacked"
  echo "kernel rig: the guest loads $(basename "$library") from $(basename "$deb")"
}
[ -z "$suite_build" ] || add_suite

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 > "$output.tmp"
mv "$output.tmp" "$output"
