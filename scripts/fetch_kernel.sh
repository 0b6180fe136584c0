#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches the distribution's own kernel and udev for the serial-driver rig
# (tests/kernel), as `apt-get download` gets them, for ARCH (default this
# machine's, amd64; arm64 for the arm64 rig, once `dpkg --add-architecture
# arm64` has been run), unpacked into DIR (default build/kernel, or
# build/kernel-ARCH for another architecture than this machine's):
#   - from the running release's linux-image-ARCH and the kernel packages it
#     depends on (a release may split the image into linux-image-X, which
#     holds little, and linux-binary-X and linux-modules-X, which hold the
#     kernel, in boot/ or beside the modules, and the modules):
#     the kernel as vmlinuz, and the modules the rig loads (modules/: the USB
#     host and USB serial drivers, the dummy USB controller and the gadget
#     functions that play USB serial devices, listed in modules/list);
#   - from its udev: udevadm (which is also systemd-udevd) and the two rules
#     files that name serial devices, 50-udev-default.rules and
#     60-serial.rules (udev/), and, in udev/lib, the shared libraries of
#     udev's library packages that this machine does not have installed
#     (a release's udevadm may load libsystemd-shared, which only its systemd
#     packages hold);
#   - for another architecture than this machine's, the guest's busybox
#     (busybox-static of ARCH, as busybox) and, among udev's libraries, the C
#     library too: nothing of that architecture runs on this machine.
# Each part is fetched only when DIR does not hold it yet.
# usage: scripts/fetch_kernel.sh [DIR [ARCH]]
set -eEuo pipefail
# Under set -e a failing command would otherwise end the script without a word.
trap 'echo "fetch_kernel: failed (exit $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
native_arch=$(dpkg --print-architecture)
arch=${2:-$native_arch}
# Packages of a foreign architecture are named with it (udev:arm64).
qualifier=
[ "$arch" = "$native_arch" ] || qualifier=:$arch
default_dir=build/kernel
[ -z "$qualifier" ] || default_dir=build/kernel-$arch
dir=${1:-$default_dir}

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

# Downloads PACKAGE and unpacks it into ROOT (default $work/PACKAGE).
download_and_unpack() {
  local package=$1 root=${2:-$work/$1}
  echo "fetching $package for the kernel rig"
  mkdir -p "$work/$package.deb.d"
  chmod 755 "$work/$package.deb.d"
  (cd "$work/$package.deb.d" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  local deb
  deb=$(find "$work/$package.deb.d" -name '*.deb' | head -n 1)
  [ -n "$deb" ] || { echo "fetch_kernel: apt-get download $package failed" >&2; exit 1; }
  dpkg-deb -x "$deb" "$root"
}

# The packages PACKAGE depends on directly whose names match PATTERN (an awk
# regular expression); alternatives count, virtual packages do not.
depends_matching() {
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$1" 2>/dev/null |
    awk -v pattern="$2" '$1 ~ /^\|?(Pre)?Depends:$/ && $2 !~ /^</ && $2 ~ pattern {print $2}'
}

# PACKAGE and, following dependencies whose names match PATTERN, the packages
# below it, PACKAGE first.
dependency_closure() {
  local queue=("$1") seen=" " package
  while ((${#queue[@]})); do
    package=${queue[0]}
    queue=("${queue[@]:1}")
    case $seen in *" $package "*) continue ;; esac
    seen+="$package "
    echo "$package"
    mapfile -t -O "${#queue[@]}" queue < <(depends_matching "$package" "$2")
  done
}

# The kernel's module tree inside ROOT: usr-merged releases ship it under usr/.
module_trees() {
  local root=$1 tree
  for tree in "$root/lib/modules" "$root/usr/lib/modules"; do
    [ ! -d "$tree" ] || echo "$tree"
  done
}

# The modules the rig loads, in the order it loads them: the USB host and the
# serial drivers, then the dummy USB controller with the gadget framework that
# plays CDC-ACM, CH34x, CP210x and PL2303 devices inside the guest, and usbmon,
# which records what the ACM device was asked for. A kernel without the
# gadget side still serves the FTDI and UART tests: those modules are taken
# where the kernel has them (the x86-64 rig's tests fail without them, the
# arm64 rig's skip).
rig_modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
gadget_modules=(configfs udc-core libcomposite dummy_hcd u_serial usb_f_acm usb_f_fs
  cdc-acm ch341 cp210x pl2303 usbmon)

# Whether the kernel has MODULE built in (modules.builtin beside its modules),
# as a release may have configfs.
built_in() {
  local module=$1 tree
  shift
  for tree in "$@"; do
    # modules.builtin names files with - and _ as the source has them.
    local listing
    for listing in "$tree"/*/modules.builtin; do
      [ -f "$listing" ] && grep -qE "/${module//[-_]/[-_]}\.ko\$" "$listing" && return 0
    done
  done
  return 1
}

# Whether DIR holds every module the rig loads that the kernel does not have
# built in (a folder fetched before the gadget modules were added lacks some).
modules_complete() {
  [ -f "$dir/modules/list" ] || return 1
  local module
  for module in "${rig_modules[@]}" "${gadget_modules[@]}"; do
    grep -qx "$module" "$dir/modules/list" || return 1
  done
}

fetch_kernel() {
  local image=linux-image-$arch$qualifier
  apt-cache show "$image" >/dev/null 2>&1 || apt_update_once
  local packages root=$work/kernel
  mapfile -t packages < <(dependency_closure "$image" '^linux-(image|binary|modules)-')
  ((${#packages[@]} > 1)) ||
    { echo "fetch_kernel: apt knows no kernel package below $image" >&2; exit 1; }
  local package
  for package in "${packages[@]:1}"; do
    download_and_unpack "$package" "$root"
  done
  local trees vmlinuz
  mapfile -t trees < <(module_trees "$root")
  ((${#trees[@]})) ||
    { echo "fetch_kernel: no lib/modules or usr/lib/modules in ${packages[*]:1}" >&2; exit 1; }
  # boot/vmlinuz-VERSION, or beside the modules (lib/modules/VERSION/vmlinuz)
  # where the package follows the usr-merged layout.
  vmlinuz=$(find "$root/boot" "${trees[@]}" -maxdepth 2 -type f -name 'vmlinuz*' 2>/dev/null | head -n 1 || true)
  [ -n "$vmlinuz" ] ||
    { echo "fetch_kernel: no boot/vmlinuz-* or lib/modules/*/vmlinuz in ${packages[*]:1}" >&2; exit 1; }

  rm -rf "$dir/modules.tmp"
  mkdir -p "$dir/modules.tmp"
  local module found
  for module in "${rig_modules[@]}" "${gadget_modules[@]}"; do
    found=$(find "${trees[@]}" -name "$module.ko*" | head -n 1)
    if [ -z "$found" ] && built_in "$module" "${trees[@]}"; then continue; fi
    if [ -z "$found" ] && [[ " ${gadget_modules[*]} " == *" $module "* ]]; then
      echo "fetch_kernel: ${packages[*]:1} has no $module module: the rig plays no USB devices on it" >&2
      continue
    fi
    [ -n "$found" ] || { echo "fetch_kernel: ${packages[*]:1} has no $module module" >&2; exit 1; }
    case $found in
      *.ko) cp "$found" "$dir/modules.tmp/$module.ko" ;;
      *.ko.xz) xz -dc "$found" > "$dir/modules.tmp/$module.ko" ;;
      *.ko.zst) zstd -qdc "$found" > "$dir/modules.tmp/$module.ko" ;;
      *) echo "fetch_kernel: cannot unpack $found" >&2; exit 1 ;;
    esac
  done
  # What was looked for, so that a later run sees the set is whole even where
  # a module is built in.
  printf '%s\n' "${rig_modules[@]}" "${gadget_modules[@]}" > "$dir/modules.tmp/list"
  rm -rf "$dir/modules"
  mv "$dir/modules.tmp" "$dir/modules"
  echo "${packages[*]:1}" > "$dir/package"
  cp "$vmlinuz" "$dir/vmlinuz"
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# The library packages udev loads, directly or through one another, that this
# machine lacks. The C library is left out for this machine's architecture:
# the rig's own programs bring this machine's, and the guest holds one.
missing_udev_libraries() {
  dependency_closure "udev$qualifier" '^lib' | awk 'NR > 1 && $0 != "libc6"' |
    while read -r package; do installed "$package" || echo "$package"; done
}

fetch_udev() {
  apt-cache show "udev$qualifier" >/dev/null 2>&1 || apt_update_once
  download_and_unpack "udev$qualifier" "$work/udev"
  local root=$work/udev
  rm -rf "$dir/udev.tmp"
  mkdir -p "$dir/udev.tmp/lib"
  # usr-merged releases keep these under /usr.
  local file
  for file in bin/udevadm lib/udev/rules.d/50-udev-default.rules lib/udev/rules.d/60-serial.rules; do
    if [ -e "$root/$file" ]; then cp "$root/$file" "$dir/udev.tmp/"
    elif [ -e "$root/usr/$file" ]; then cp "$root/usr/$file" "$dir/udev.tmp/"
    else echo "fetch_kernel: the udev package has no $file" >&2; exit 1
    fi
  done
  local libraries package
  mapfile -t libraries < <(missing_udev_libraries)
  for package in "${libraries[@]}"; do
    download_and_unpack "$package"
    # Shared objects only, flat, under the names the loader asks for.
    find "$work/$package" \( -type f -o -type l \) -name '*.so*' -exec cp -P {} "$dir/udev.tmp/lib/" \;
  done
  printf '%s\n' "${libraries[@]}" > "$dir/udev.tmp/libraries"
  dpkg-deb -f "$work/udev$qualifier.deb.d"/*.deb Version > "$dir/udev.tmp/package"
  rm -rf "$dir/udev"
  mv "$dir/udev.tmp" "$dir/udev"
}

# A foreign guest's busybox: this machine's busybox-static cannot run there.
fetch_busybox() {
  download_and_unpack "busybox-static$qualifier" "$work/busybox"
  cp "$work/busybox/bin/busybox" "$dir/busybox.tmp"
  mv "$dir/busybox.tmp" "$dir/busybox"
}

mkdir -p "$dir"
[ -f "$dir/vmlinuz" ] && modules_complete || fetch_kernel
# A folder fetched before udev's libraries were kept lacks the list of them.
[ -x "$dir/udev/udevadm" ] && [ -f "$dir/udev/libraries" ] || fetch_udev
[ -z "$qualifier" ] || [ -x "$dir/busybox" ] || fetch_busybox
