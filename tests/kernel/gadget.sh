#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# USB serial devices for the rig's guest, plugged into the dummy USB
# controller through configfs, so that the kernel's own drivers meet them as
# they meet bought adapters:
#   acm                       the kernel's ACM function (driver cdc_acm on
#                             the host side, /dev/ttyGS* on the gadget side)
#   ch341 cp2102 cp2101 pl2303  a chip played by usbChip through FunctionFS
# Each device has a NAME; usbChip plays its serial line's far end, with its
# files in /run/chip/NAME.
# usage: gadget.sh plug NAME KIND PORT [SERIAL]   plug in at port PORT (0 or
#                                    1: one dummy controller each), with the
#                                    USB serial number SERIAL, or none
#        gadget.sh unplug NAME | replug NAME     pull it out, put it back
#        gadget.sh remove NAME         pull it out for good, freeing its port
#        gadget.sh tty NAME            its tty on the host side (/dev/tty...)
#        gadget.sh ask NAME COMMAND    a command for usbChip; prints the answer
#        gadget.sh line NAME           the line settings the chip was given
#        gadget.sh requests NAME       every control request it was sent
set -e
gadgets=/sys/kernel/config/usb_gadget
action=$1 name=$2
gadget=$gadgets/$name
control=/run/chip/$name

fail() {
  echo "gadget.sh: $*" >&2
  exit 1
}

# Waits up to a minute for the shell condition $1.
wait_for() {
  tries=0
  while ! eval "$1"; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || return 1
    sleep 0.1
  done
}

# VENDOR PRODUCT RELEASE MAKER MODEL: the ids each driver binds to, and the
# release that tells pl2303 the chip is a PL2303TA.
identity() {
  case $1 in
    acm) echo 0x0525 0xa4a7 0x0100 ;;
    ch341) echo 0x1a86 0x7523 0x0264 ;;
    cp2102 | cp2101) echo 0x10c4 0xea60 0x0100 ;;
    pl2303) echo 0x067b 0x2303 0x0300 ;;
    *) fail "no device kind $1" ;;
  esac
}

# The host side's tty of the device at PORT, once a driver has bound it.
host_tty() {
  for tty in /sys/devices/platform/dummy_hcd.$1/usb*/*/*/ttyUSB* /sys/devices/platform/dummy_hcd.$1/usb*/*/*/tty/ttyACM*; do
    [ -e "$tty" ] && { echo "/dev/${tty##*/}"; return 0; }
  done
  return 1
}

bind() {
  echo "dummy_udc.$(cat "$control/port")" > "$gadget/UDC"
  wait_for "host_tty $(cat "$control/port") >/dev/null" || fail "no driver bound $name (dmesg: $(dmesg | tail -n 5))"
  udevadm settle --timeout=60
}

unbind() {
  port=$(cat "$control/port")
  echo "" > "$gadget/UDC"
  wait_for "! host_tty $port >/dev/null" || fail "$name's tty stayed after the unplug"
  udevadm settle --timeout=60
}

# The control requests on the bus of PORT, recorded in the background from
# usbmon: the kernel's ACM function cannot tell what it was asked, the bus can.
record_bus() {
  bus=$(ls -d /sys/devices/platform/dummy_hcd.$1/usb* | head -n 1)
  usbChip usbmon "/dev/usbmon${bus##*/usb}" "$control" 2>>"$control/errors" &
  echo $! > "$control/recorder"
}

plug() {
  kind=$1 port=$2 serial=$3
  [ ! -e "$gadget" ] || fail "$name is plugged in already"
  set -- $(identity "$kind")
  mkdir -p "$control"
  echo "$port" > "$control/port"
  echo "$kind" > "$control/kind"
  mkdir "$gadget"
  echo "$1" > "$gadget/idVendor"
  echo "$2" > "$gadget/idProduct"
  echo "$3" > "$gadget/bcdDevice"
  mkdir "$gadget/strings/0x409"
  echo "padLink rig" > "$gadget/strings/0x409/manufacturer"
  echo "$kind" > "$gadget/strings/0x409/product"
  [ -z "$serial" ] || echo "$serial" > "$gadget/strings/0x409/serialnumber"
  mkdir "$gadget/configs/c.1"
  if [ "$kind" = acm ]; then
    mkdir "$gadget/functions/acm.$name"
    ln -s "$gadget/functions/acm.$name" "$gadget/configs/c.1/"
    record_bus "$port"
    usbChip tty "/dev/ttyGS$(cat "$gadget/functions/acm.$name/port_num")" "$control" 2>>"$control/errors" &
  else
    mkdir "$gadget/functions/ffs.$name"
    ln -s "$gadget/functions/ffs.$name" "$gadget/configs/c.1/"
    mkdir -p "/dev/ffs-$name"
    mount -t functionfs "$name" "/dev/ffs-$name"
    usbChip "$kind" "/dev/ffs-$name" "$control" 2>>"$control/errors" &
    wait_for "[ -e /dev/ffs-$name/ep1 ]" || fail "usbChip did not describe $name: $(cat "$control/errors")"
  fi
  echo $! > "$control/player"
  wait_for "[ -p $control/commands ]" || fail "usbChip has no commands FIFO for $name"
  bind
  host_tty "$port"
}

# Takes the device out and away: its player ended, its configfs entries gone.
remove() {
  [ -z "$(cat "$gadget/UDC")" ] || unbind
  kill "$(cat "$control/player")" 2>/dev/null || true
  [ ! -e "$control/recorder" ] || kill "$(cat "$control/recorder")" 2>/dev/null || true
  wait_for "! kill -0 $(cat "$control/player") 2>/dev/null" || fail "usbChip of $name did not end"
  rm -f "$gadget"/configs/c.1/*.$name
  rmdir "$gadget/configs/c.1" "$gadget/strings/0x409"
  ! grep -q " /dev/ffs-$name " /proc/mounts || umount "/dev/ffs-$name"
  rmdir "$gadget"/functions/* "$gadget"
  rm -rf "$control" "/dev/ffs-$name"
}

# The line settings from the last SET_LINE_CODING recorded (class request 0x20
# to the interface; its data: rate, stop bits, parity, data bits).
acm_line() {
  awk 'function byte(at) { return index(digits, substr($(7 + at), 1, 1)) * 16 + index(digits, substr($(7 + at), 2, 1)) - 17 }
    $1 == "21" && $2 == "20" && NF == 13 {
      line = sprintf("baud=%d data=%d parity=%s stop=%s", byte(0) + byte(1) * 256 + byte(2) * 65536 + byte(3) * 16777216,
        byte(6), parities[byte(5) + 1], stops[byte(4) + 1])
    }
    BEGIN { split("1 1.5 2", stops, " "); split("none odd even mark space", parities, " ") }
    END { if (line == "") exit 1; print line }' digits=0123456789abcdef "$control/requests"
}

ask() {
  [ -p "$control/commands" ] || fail "$name is not plugged in"
  before=$(wc -l < "$control/answers")
  echo "$*" > "$control/commands"
  wait_for "[ \$(wc -l < $control/answers) -gt $before ]" || fail "usbChip did not answer '$*'"
  sed -n "$((before + 1))p" "$control/answers"
}

case $action in
  plug) shift 2; plug "$@" ;;
  unplug) unbind ;;
  replug) bind; host_tty "$(cat "$control/port")" ;;
  tty) host_tty "$(cat "$control/port")" ;;
  ask) shift 2; ask "$@" ;;
  line) if [ "$(cat "$control/kind")" = acm ]; then acm_line; else cat "$control/line"; fi ;;
  remove) remove ;;
  requests) cat "$control/requests" ;;
  *) fail "unknown action $action" ;;
esac
