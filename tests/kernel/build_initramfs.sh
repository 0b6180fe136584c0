#!/usr/bin/env bash
# Packs the rig's guest: busybox, the kernel's USB serial modules, the given
# programs with every shared library they load, and init.sh as /init.
# usage: build_initramfs.sh KERNEL_DIR OUTPUT.cpio.gz PROGRAM...
set -euo pipefail
kernel_dir=$1 output=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
for tool in busybox cpio gzip ldd; do
  command -v "$tool" >/dev/null || { echo "kernel rig: '$tool' is missing; run scripts/setup.sh" >&2; exit 1; }
done
[ -f "$kernel_dir/vmlinuz" ] || { echo "kernel rig: no kernel in $kernel_dir; run scripts/setup.sh" >&2; exit 1; }
busybox_binary=$(command -v busybox)
file -L "$busybox_binary" | grep -q 'statically linked' ||
  { echo "kernel rig: $busybox_binary is not static; install busybox-static" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,lib,lib64,lib/modules,proc,sys,dev,tmp}
cp "$busybox_binary" "$root/bin/busybox"
cp "$kernel_dir"/modules/*.ko "$root/lib/modules/"
install -m 755 "$here/init.sh" "$root/init"
for program in "$@"; do
  cp "$program" "$root/bin/"
  # Every library the program loads, under the name it asks for.
  ldd "$program" | awk '/=> \//{print $1, $3} /^\t\/lib64\//{print "-", $1}' |
    while read -r name path; do
      if [ "$name" = - ]; then cp -L "$path" "$root$path"; else cp -L "$path" "$root/lib/$name"; fi
    done
done
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 > "$output.tmp"
mv "$output.tmp" "$output"
