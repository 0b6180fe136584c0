// SPDX-License-Identifier: MIT
#pragma once
// What the system's device tree and udev tell of one terminal device: the
// driver, the USB adapter behind it and its stable names under /dev/serial.
// Every file is read below a root folder: "/" on a running system, a tree of
// its own in tests (padlink's --root).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace padlinktool {

/// The USB device a serial port belongs to. The strings are the adapter's
/// own, as it reported them: anything may stand in them.
struct UsbAdapter {
    std::string vendor, product;                   ///< idVendor, idProduct ("0403", "6001")
    std::string productName, manufacturer, serial; ///< empty when the adapter has none
    std::string busPosition;     ///< the USB device's kernel name, its place on the bus ("1-2.3")
    std::string interfaceNumber; ///< bInterfaceNumber of the port's interface ("00"); empty when unknown
    std::string portNumber;      ///< usb-serial's port_number of the port within its interface; empty when none
    std::filesystem::path folder; ///< the USB device's folder in sys/, links resolved
};

struct TtyDevice {
    std::string name;        ///< "ttyUSB0"
    std::string path;        ///< "/dev/ttyUSB0"
    bool hardware = false;   ///< a device stands behind it (not a virtual console or /dev/tty)
    bool pseudoTerminal = false; ///< /dev/pts/N: a program at the master side plays the device
    bool emptySlot = false;  ///< a legacy UART slot where no UART answered (port type 0)
    std::string driver;      ///< empty when none is bound
    bool usbSerial = false;  ///< a USB serial adapter (usb-serial bus) or a USB ACM device
    std::optional<UsbAdapter> usb;
    std::string latencyTimer; ///< milliseconds as sysfs gives them; empty when the driver has none
    std::string deviceNumber; ///< "188:0"; empty when unknown
    std::string byId, byPath; ///< the /dev/serial/by-id and by-path links to it; empty when none
};

/// Everything the tree below `root` tells of the terminal device `name`.
TtyDevice readTtyDevice(const std::string& name, const std::filesystem::path& root);

/// The places on the bus ("1-3") of the other USB devices in
/// `root`/sys/bus/usb/devices that report the same vendor, product and serial
/// number as `usb`: clones often share one serial number. In natural order.
std::vector<std::string> usbTwinsOf(const UsbAdapter& usb, const std::filesystem::path& root);

/// The terminal device a path names, following links below `root`
/// ("/dev/serial/by-id/usb-…" gives "ttyUSB0"); a bare name is taken as it
/// is. Empty when the path does not lead to a node in /dev.
std::string ttyNameOf(const std::string& device, const std::filesystem::path& root);

/// Names in `root`/dev that start with "tty", as SerialPort::list finds them, sorted naturally.
std::vector<std::string> terminalNames(const std::filesystem::path& root);

/// The pseudo-terminals in `root`/dev/pts ("pts/3"), in natural order.
std::vector<std::string> pseudoTerminalNames(const std::filesystem::path& root);

/// A property udev recorded for the device `deviceNumber` ("188:0"), from
/// `root`/run/udev/data; empty when udev set none.
std::string udevProperty(const std::string& deviceNumber, const std::string& key, const std::filesystem::path& root);

/// Natural order: runs of digits compare as numbers, so tty2 comes before tty10.
bool naturalLess(const std::string& a, const std::string& b);

/// The first line of a small file; empty when it cannot be read.
std::string firstLine(const std::filesystem::path& file);

} // namespace padlinktool
