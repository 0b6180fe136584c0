#!/bin/busybox sh
# First process of the rig's guest: mount the kernel's file systems, load the
# USB serial drivers, then hand the console to the guest agent, which the test
# outside the machine drives line by line.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/ttyS0 >/dev/ttyS0 2>&1
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$module.ko || echo "@@ fail insmod $module"
done
# The adapter enumerates in the background; scenarios start once it is there.
tries=0
while [ ! -e /dev/ttyUSB0 ] && [ $tries -lt 600 ]; do sleep 0.1; tries=$((tries + 1)); done
[ -e /dev/ttyUSB0 ] || echo "@@ fail no /dev/ttyUSB0"
stty -echo
export LD_LIBRARY_PATH=/lib
/bin/guestAgent
echo "@@ agent ended"
poweroff -f
