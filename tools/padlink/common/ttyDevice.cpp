// SPDX-License-Identifier: MIT
#include "common/ttyDevice.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

// A sysfs attribute as the kernel wrote it, without its final line end: a
// device string may hold line ends of its own, and they stay visible.
std::string sysfsText(const fs::path& file)
{
    // An attribute that is missing or cannot be opened reads as empty text, so callers need no
    // check of their own.
    std::ifstream in(file);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The folder of the nearest parent of `start` (itself included) that holds `file`.
std::optional<fs::path> nearestWith(const fs::path& start, const std::string& file, const fs::path& sysRoot)
{
    // Stops at the filesystem root or at sysRoot, which is not searched itself. The comparison is
    // by path text, so both paths must be in canonical form.
    for (fs::path folder = start; folder.has_relative_path() && folder != sysRoot; folder = folder.parent_path()) {
        std::error_code error;
        if (fs::exists(folder / file, error))
            return folder;
    }
    return std::nullopt;
}

std::optional<UsbAdapter> usbAdapterAbove(const fs::path& device, const fs::path& sysRoot)
{
    // idVendor sits in the folder of the USB device, above those of its interfaces. Without one
    // the tty is not on USB.
    const std::optional<fs::path> folder = nearestWith(device, "idVendor", sysRoot);
    if (!folder)
        return std::nullopt;
    // The values go in by position, so their order must match the fields of UsbAdapter.
    UsbAdapter usb{sysfsText(*folder / "idVendor"), sysfsText(*folder / "idProduct"), sysfsText(*folder / "product"),
                   sysfsText(*folder / "manufacturer"), sysfsText(*folder / "serial"), folder->filename(), "", "", *folder};
    if (const auto interface = nearestWith(device, "bInterfaceNumber", sysRoot)) {
        usb.interfaceNumber = firstLine(*interface / "bInterfaceNumber");
        // A usb-serial port has its number in its own folder, below the interface.
        const auto port = nearestWith(device, "port_number", sysRoot);
        // Both folders are the device's own or parents of it, so the longer path is the deeper
        // one: ".../1-2:1.0/ttyUSB0" lies below ".../1-2:1.0". A port_number found higher up is
        // ignored.
        if (port && port->string().size() > interface->string().size())
            usb.portNumber = firstLine(*port / "port_number");
    }
    return usb;
}

// The driver bound to a tty's device, as the link in sys/ names it
// (".../bus/usb-serial/drivers/ftdi_sio"); empty when none is bound. Newer
// kernels put generic serial-base devices ("port", "ctrl") between a UART
// and its tty: the UART's own driver is then further up.
fs::path driverLink(const fs::path& device)
{
    fs::path folder = device;
    // Looks at the device's own folder and at most three parents. It moves up only past
    // serial-base drivers; the first folder without a driver link ends the search with an empty
    // path.
    for (int level = 0; level < 4; ++level, folder = folder.parent_path()) {
        std::error_code error;
        const fs::path driver = fs::read_symlink(folder / "driver", error);
        if (error)
            return {};
        if (driver.string().find("/serial-base/") == std::string::npos)
            return driver;
    }
    return {};
}

// The link in `folder` (/dev/serial/by-id, by-path) that leads to /dev/`name`.
std::string linkTo(const std::string& name, const fs::path& root, const std::string& folder)
{
    std::vector<std::string> links;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "dev/serial" / folder, error)) {
        std::error_code unreadable;
        // Only the last part of the target is compared, so "../../ttyUSB0" matches ttyUSB0.
        if (fs::read_symlink(entry.path(), unreadable).filename() == name && !unreadable)
            links.push_back(entry.path().filename());
    }
    if (links.empty())
        return "";
    // Directory order is not defined, so sorting makes the choice among several links the same
    // each time.
    std::sort(links.begin(), links.end());
    // The result is the path as the system names it, without root in front.
    return "/dev/serial/" + folder + "/" + links.front();
}

} // namespace

std::string firstLine(const fs::path& file)
{
    // A missing file gives an empty string, which readTtyDevice passes on as an unknown value.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

TtyDevice readTtyDevice(const std::string& name, const fs::path& root)
{
    TtyDevice tty;
    tty.name = name;
    tty.path = "/dev/" + name;
    const fs::path sysRoot = root / "sys";
    const fs::path classFolder = sysRoot / "class/tty" / name;
    std::error_code error;
    // canonical fails when the tty has no device link, and that is how a terminal without hardware
    // is told apart. The path must be resolved because the searches below climb its real parents.
    const fs::path device = fs::canonical(classFolder / "device", error);
    tty.hardware = !error;
    tty.pseudoTerminal = name.rfind("pts/", 0) == 0;
    tty.deviceNumber = firstLine(classFolder / "dev");
    tty.byId = linkTo(name, root, "by-id");
    tty.byPath = linkTo(name, root, "by-path");
    // Name, path, device number and stable links are filled in for every terminal; what follows
    // needs the device folder.
    if (!tty.hardware)
        return tty;
    int uartType = -1;
    // True only when the type file can be read and holds 0. When the file is missing, uartType
    // stays at -1 and the slot does not count as empty.
    tty.emptySlot = (std::ifstream(classFolder / "type") >> uartType) && uartType == 0;
    const fs::path driver = driverLink(device);
    tty.driver = driver.filename();
    // sysRoot is resolved too, because device is: if root were reached through a link, the stop in
    // nearestWith would otherwise never match.
    tty.usb = usbAdapterAbove(device, fs::canonical(sysRoot, error));
    // A USB parent alone is not enough. The driver must be linked from the usb-serial bus, or be
    // cdc_acm, which is not on that bus and is therefore matched by name.
    tty.usbSerial = tty.usb && (driver.string().find("/usb-serial/") != std::string::npos || tty.driver == "cdc_acm");
    tty.latencyTimer = firstLine(device / "latency_timer");
    return tty;
}

std::vector<std::string> usbTwinsOf(const UsbAdapter& usb, const fs::path& root)
{
    std::vector<std::string> twins;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "sys/bus/usb/devices", error)) {
        std::error_code unresolved;
        const fs::path device = fs::canonical(entry.path(), unresolved);
        // Skips the adapter itself, comparing resolved paths, and entries without idVendor, such
        // as interfaces like "1-2:1.0".
        if (unresolved || device == usb.folder || !fs::exists(device / "idVendor", unresolved))
            continue;
        // A missing serial reads as empty on both sides, so two adapters of the same kind without
        // serials count as twins.
        if (sysfsText(device / "idVendor") == usb.vendor && sysfsText(device / "idProduct") == usb.product &&
            sysfsText(device / "serial") == usb.serial)
            twins.push_back(entry.path().filename());
    }
    std::sort(twins.begin(), twins.end(), naturalLess);
    return twins;
}

std::string ttyNameOf(const std::string& device, const fs::path& root)
{
    // A bare name such as "ttyUSB0" is returned as it is, without looking whether the device
    // exists.
    if (device.find('/') == std::string::npos)
        return device;
    fs::path path = fs::path(device).lexically_normal();
    // The limit ends a chain of links that leads back to itself.
    for (int hops = 0; hops < 16; ++hops) {
        std::error_code error;
        // path stays as the system sees it, and root is put in front only for reading the link.
        // relative_path drops the leading slash; without that, joining an absolute path would
        // discard root.
        const fs::path target = fs::read_symlink(root / path.relative_path(), error);
        if (error)
            break;
        // From /dev/serial/by-id/x, the target "../../ttyUSB0" is joined to the link's folder and
        // normalised to /dev/ttyUSB0.
        path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
    }
    // Only a file directly in /dev has a name here: /dev/pts/3 gives an empty string.
    return path.parent_path() == "/dev" ? path.filename().string() : "";
}

std::vector<std::string> terminalNames(const fs::path& root)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "dev", error)) {
        const std::string name = entry.path().filename();
        if (name.rfind("tty", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

std::vector<std::string> pseudoTerminalNames(const fs::path& root)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "dev/pts", error)) {
        const std::string number = entry.path().filename();
        // Takes names of one to nine digits only, which leaves out ptmx in the same folder.
        if (!number.empty() && number.size() <= 9 && number.find_first_not_of("0123456789") == std::string::npos)
            names.push_back("pts/" + number);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

std::string udevProperty(const std::string& deviceNumber, const std::string& key, const fs::path& root)
{
    if (deviceNumber.empty())
        return "";
    // udev files its data on character devices under "c" and the number: 188:0 is in
    // run/udev/data/c188:0.
    std::ifstream data(root / "run/udev/data" / ("c" + deviceNumber));
    // The equals sign is part of the prefix, so ID_MODEL does not match a line for ID_MODEL_ID.
    const std::string prefix = "E:" + key + "=";
    for (std::string line; std::getline(data, line);)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return "";
}

bool naturalLess(const std::string& a, const std::string& b)
{
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (!digit(a[i]) || !digit(b[j])) {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i, ++j;
            continue;
        }
        // Two runs of digits: the shorter run without leading zeros is the smaller number.
        const size_t runA = std::find_if_not(a.begin() + static_cast<long>(i), a.end(), digit) - a.begin();
        const size_t runB = std::find_if_not(b.begin() + static_cast<long>(j), b.end(), digit) - b.begin();
        // Leading zeros are skipped but the last digit stays, so "000" compares as "0" and not as
        // an empty run.
        while (i + 1 < runA && a[i] == '0')
            ++i;
        while (j + 1 < runB && b[j] == '0')
            ++j;
        const std::string numberA = a.substr(i, runA - i), numberB = b.substr(j, runB - j);
        // In ttyUSB2 and ttyUSB10 the runs are "2" and "10", and the shorter one comes first.
        // Comparing text instead of converting it means a long run of digits cannot overflow.
        if (numberA.size() != numberB.size())
            return numberA.size() < numberB.size();
        if (numberA != numberB)
            return numberA < numberB;
        i = runA, j = runB;
    }
    // At least one name is used up here, and the one with less left comes first: "tty" before
    // "tty1". When both end together, as "tty01" and "tty1" do, plain text order decides, so
    // different names never compare as equal.
    return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

} // namespace padlinktool
