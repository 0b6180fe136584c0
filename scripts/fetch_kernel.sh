#!/usr/bin/env bash
# Fetches the distribution's own kernel for the serial-driver rig
# (tests/kernel): the image of the running release's linux-image-amd64, as
# `apt-get download` gets it, unpacked into DIR (default build/kernel): the
# kernel as vmlinuz, and the USB host and USB serial modules the rig loads.
# Does nothing when DIR already holds a kernel.
# usage: scripts/fetch_kernel.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/kernel}
[ -f "$dir/vmlinuz" ] && exit 0

image_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}'
}
package=$(image_package)
if [ -z "$package" ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  package=$(image_package)
fi
[ -n "$package" ] || { echo "fetch_kernel: apt knows no linux-image-amd64" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fetching $package for the kernel rig"
# apt's download sandbox user may not write into a private temporary folder.
chmod 755 "$work"
(cd "$work" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
deb=$(ls "$work"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "fetch_kernel: apt-get download $package failed" >&2; exit 1; }
dpkg-deb -x "$deb" "$work/root"

mkdir -p "$dir/modules.tmp"
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  found=$(find "$work/root/lib/modules" -name "$module.ko*" | head -n 1)
  [ -n "$found" ] || { echo "fetch_kernel: $package has no $module module" >&2; exit 1; }
  case $found in
    *.ko) cp "$found" "$dir/modules.tmp/$module.ko" ;;
    *.ko.xz) xz -dc "$found" > "$dir/modules.tmp/$module.ko" ;;
    *.ko.zst) zstd -qdc "$found" > "$dir/modules.tmp/$module.ko" ;;
    *) echo "fetch_kernel: cannot unpack $found" >&2; exit 1 ;;
  esac
done
rm -rf "$dir/modules"
mv "$dir/modules.tmp" "$dir/modules"
echo "$package" > "$dir/package"
cp "$work"/root/boot/vmlinuz-* "$dir/vmlinuz"
