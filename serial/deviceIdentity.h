// SPDX-License-Identifier: MIT
#pragma once
// Who the device behind a terminal node is, read from the node's own status
// and from sysfs, never by opening anything: opening a serial port raises
// DTR, which resets many boards. The link records it at every open and, after
// a loss, opens only its own device again, wherever it came back (Linux hands
// the name of an unplugged adapter to whichever adapter comes next).
// Shared by the library and padlink; internal to both.

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace padlinkidentity {

struct DeviceIdentity {
    enum class Kind {
        unreadable,     // nothing tells (no sysfs, as in some containers): matched by its path
        usb,            // a USB adapter: vendor, product, serial number, port, interface, port number
        other,          // a terminal with a device in sysfs (a UART): that device
        pseudoTerminal, // a pseudo-terminal: its number and the moment its node was made
    };
    Kind kind = Kind::unreadable;
    dev_t number = 0;                    // the character device's major:minor
    std::string vendor, product, serial; // USB ids as sysfs gives them ("0403", "6001"); serial may be empty
    std::string usbPort;                 // the USB device's kernel name: bus and port chain ("1-1.2")
    // Which of the adapter's serial ports: an adapter with several (two or
    // four channels, a board with two ACM ports) reports the same ids for
    // all. The interface's bInterfaceNumber ("01"), and usb-serial's
    // port_number within it where the driver has one; empty when absent.
    std::string usbInterface, usbPortNumber;
    std::string sysfsDevice;             // other: the device's folder in sysfs, links resolved
    dev_t ptyFilesystem = 0;             // pseudo-terminal: its devpts instance
    timespec ptyCreated{};               // pseudo-terminal: when its node was made
    std::string vouchedAs;               // pseudo-terminal: the device a peripheral vouches it is (ptyVouching.h)
    uid_t ptyOwner = 0;                  // pseudo-terminal: its node's owner, the user whose word vouchedAs is
};

/// The file of a device node: which one it is, and the last change of its
/// status (ctime, on the kernel's coarse real-time clock). A node has
/// stood in its place at least since then.
struct NodeFile {
    dev_t filesystem = 0;
    ino_t inode = 0;
    timespec changed{};
};
NodeFile nodeFileOf(const struct stat& status);

/// What stands at a path now, following symbolic links.
struct Node {
    bool exists = false;
    /// A character device of the terminal class. Where sysfs cannot tell
    /// (no sysfs), every character device counts.
    bool terminal = false;
    DeviceIdentity identity;
    NodeFile file;          // the node's own file
    std::string kindOfFile; // what it is when it is no terminal ("a regular file")
};

/// The identity of the device whose node has the status `status`.
DeviceIdentity identityOf(const struct stat& status);

/// What stands at `path` now.
Node inspect(const std::string& path);

/// Whether `found` is the device recorded as `own`. A matching serial number
/// is the adapter on any USB port, unless `serialShared`: another adapter
/// has the same serial number, which then no longer tells them apart, and
/// the USB port must match too. An adapter without a serial number is
/// matched by vendor, product and USB port. Either way the interface and
/// port number must match too: they tell an adapter's ports apart. An
/// unreadable identity never matches here: such a device is matched by its
/// path (the caller's part).
bool sameDevice(const DeviceIdentity& own, const DeviceIdentity& found, bool serialShared = false);

/// Whether `identity` is an adapter named by its serial number, which
/// another adapter may share (clones often do).
bool namedBySerialNumber(const DeviceIdentity& identity);

/// For messages: "USB 0403:6001 serial PADA on port 1-1.2, interface 00",
/// "USB 0403:6011 serial PADQ on port 1-3, interface 02, port number 0", "pseudo-terminal
/// 136:5", "the device /sys/devices/platform/serial8250/tty/ttyS1 (4:65)",
/// "device 188:0 (no identity readable)". Adapter strings are made printable.
std::string describe(const DeviceIdentity& identity);

/// The session whose controlling terminal is the device `number`: the session
/// leader's process ID and command, from /proc. Empty when no visible process
/// has it as its controlling terminal. `instance`, when not 0, is the file
/// system of the node looked at (its st_dev): pseudo-terminals of another
/// devpts instance (a container's) have the same numbers, and a session whose
/// terminal is seen to live in another instance is not counted.
struct SessionLeader {
    pid_t pid = 0;
    std::string command;
};
std::optional<SessionLeader> controllingSessionOf(dev_t number, dev_t instance = 0);

/// A terminal node found in /dev with a device's identity.
struct Sighting {
    std::string path;
    DeviceIdentity identity;
    NodeFile node;
};

/// Looks for the device `own` under the terminal nodes in /dev whose major
/// number is its own (a driver keeps its major number): every node whose
/// device has its identity by sameDevice without `serialShared`, so
/// adapters that share its serial number too. The caller limits how often
/// it looks (each look reads /dev).
std::vector<Sighting> findAllInDev(const DeviceIdentity& own);

} // namespace padlinkidentity
