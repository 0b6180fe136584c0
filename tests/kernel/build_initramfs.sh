#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs the rig's guest: busybox, the kernel's USB serial modules, the
# distribution's udev (udevadm, which also runs as systemd-udevd, with the
# rules that name serial devices), the given programs, every shared library
# these load (ldd follows the libraries' own needs too), the accounts of a
# Debian system, and init.sh as /init.
# usage: build_initramfs.sh KERNEL_DIR OUTPUT.cpio.gz PROGRAM...
set -euo pipefail
kernel_dir=$1 output=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
for tool in busybox cpio gzip ldd; do
  command -v "$tool" >/dev/null || { echo "kernel rig: '$tool' is missing; run scripts/setup.sh" >&2; exit 1; }
done
[ -f "$kernel_dir/vmlinuz" ] || { echo "kernel rig: no kernel in $kernel_dir; run scripts/setup.sh" >&2; exit 1; }
[ -x "$kernel_dir/udev/udevadm" ] || { echo "kernel rig: no udev in $kernel_dir; run scripts/setup.sh" >&2; exit 1; }
busybox_binary=$(command -v busybox)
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

# udevadm may load libraries of the release's systemd packages that this
# machine lacks; scripts/fetch_kernel.sh keeps those in udev/lib.
udev_libraries=$kernel_dir/udev/lib
for program in "$kernel_dir/udev/udevadm" "$@"; do
  cp "$program" "$root/bin/"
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
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 > "$output.tmp"
mv "$output.tmp" "$output"
