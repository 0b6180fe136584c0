#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# First process of the rig's guest: mount the kernel's file systems, start the
# distribution's udev, load the USB serial drivers and the USB gadget side,
# then hand the console to the guest agent, which the test outside the machine
# drives line by line.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=755 tmpfs /run
# Pseudo-terminals, which the test programs the arm64 guest runs open.
mkdir -p /dev/pts
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
# The console's UART: ttyS0 on a PC; the kernel's command line names another
# (rigconsole=ttyAMA0 on arm64's virt machine), which reaches init as a
# variable.
exec </dev/${rigconsole:-ttyS0} >/dev/${rigconsole:-ttyS0} 2>&1
export LD_LIBRARY_PATH=/lib
# The console is a terminal, but nobody pages through it.
export SYSTEMD_PAGER=cat
# udev sees the adapter arrive as a desktop's udev does, and names it.
/lib/systemd/systemd-udevd --daemon || echo "@@ fail systemd-udevd"
udevadm trigger --action=add --subsystem-match=tty
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$module.ko || echo "@@ fail insmod $module"
done
# Then the gadget side: two dummy USB controllers (two ports on which
# gadget.sh plugs in the devices it plays), full speed as the chips it plays
# are, with the functions and the host drivers they meet. A module the kernel
# has built in, or lacks (the tests then say so), is not there.
for module in configfs udc-core libcomposite dummy_hcd u_serial usb_f_acm usb_f_fs cdc-acm ch341 cp210x pl2303 usbmon; do
  [ -e /lib/modules/$module.ko ] || continue
  parameters=
  [ $module != dummy_hcd ] || parameters="num=2 is_high_speed=0"
  insmod /lib/modules/$module.ko $parameters || echo "@@ fail insmod $module"
done
[ ! -d /sys/kernel/config ] || mount -t configfs configfs /sys/kernel/config || echo "@@ fail configfs"
# The adapter enumerates in the background; scenarios start once udev has
# handled it.
tries=0
while [ ! -e /dev/ttyUSB0 ] && [ $tries -lt 600 ]; do sleep 0.1; tries=$((tries + 1)); done
[ -e /dev/ttyUSB0 ] || echo "@@ fail no /dev/ttyUSB0"
udevadm settle --timeout=120 || echo "@@ fail udev did not settle"
stty -echo
/bin/guestAgent
echo "@@ agent ended"
poweroff -f
