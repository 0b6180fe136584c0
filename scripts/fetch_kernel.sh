#!/usr/bin/env bash
# Fetches the distribution's own kernel and udev for the serial-driver rig
# (tests/kernel), as `apt-get download` gets them, unpacked into DIR (default
# build/kernel):
#   - from the running release's linux-image-amd64: the kernel as vmlinuz,
#     and the USB host and USB serial modules the rig loads (modules/);
#   - from its udev: udevadm (which is also systemd-udevd) and the two rules
#     files that name serial devices, 50-udev-default.rules and
#     60-serial.rules (udev/).
# Each part is fetched only when DIR does not hold it yet.
# usage: scripts/fetch_kernel.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/kernel}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt's download sandbox user may not write into a private temporary folder.
chmod 755 "$work"

apt_update_once() {
  [ ! -e "$work/updated" ] || return 0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  touch "$work/updated"
}

# Downloads PACKAGE and unpacks it into $work/PACKAGE.
download_and_unpack() {
  local package=$1
  echo "fetching $package for the kernel rig"
  mkdir -p "$work/$package.deb.d"
  chmod 755 "$work/$package.deb.d"
  (cd "$work/$package.deb.d" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  local deb
  deb=$(ls "$work/$package.deb.d"/*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "fetch_kernel: apt-get download $package failed" >&2; exit 1; }
  dpkg-deb -x "$deb" "$work/$package"
}

image_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}'
}

fetch_kernel() {
  local package
  package=$(image_package)
  if [ -z "$package" ]; then
    apt_update_once
    package=$(image_package)
  fi
  [ -n "$package" ] || { echo "fetch_kernel: apt knows no linux-image-amd64" >&2; exit 1; }
  download_and_unpack "$package"
  local root=$work/$package

  mkdir -p "$dir/modules.tmp"
  for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    found=$(find "$root/lib/modules" -name "$module.ko*" | head -n 1)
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
  cp "$root"/boot/vmlinuz-* "$dir/vmlinuz"
}

fetch_udev() {
  apt-cache show udev >/dev/null 2>&1 || apt_update_once
  download_and_unpack udev
  local root=$work/udev
  rm -rf "$dir/udev.tmp"
  mkdir -p "$dir/udev.tmp"
  # usr-merged releases keep these under /usr.
  for file in bin/udevadm lib/udev/rules.d/50-udev-default.rules lib/udev/rules.d/60-serial.rules; do
    if [ -e "$root/$file" ]; then cp "$root/$file" "$dir/udev.tmp/"
    elif [ -e "$root/usr/$file" ]; then cp "$root/usr/$file" "$dir/udev.tmp/"
    else echo "fetch_kernel: the udev package has no $file" >&2; exit 1
    fi
  done
  dpkg-deb -f "$work"/udev.deb.d/*.deb Version > "$dir/udev.tmp/package"
  rm -rf "$dir/udev"
  mv "$dir/udev.tmp" "$dir/udev"
}

mkdir -p "$dir"
[ -f "$dir/vmlinuz" ] || fetch_kernel
[ -x "$dir/udev/udevadm" ] || fetch_udev
