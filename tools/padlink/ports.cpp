// padlink ports [-v]: the terminal devices, and what the system knows of the
// real ones (driver, USB identity, the adapter's latency timer).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "commands.h"
#include "console.h"
#include "padLink/serialPort.h"

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

struct UsbIdentity {
    std::string vendor, product, productName, serial;
};

// The USB device above a tty's device folder: the nearest parent with idVendor.
std::optional<UsbIdentity> usbIdentity(const fs::path& deviceFolder, const fs::path& sysRoot)
{
    std::error_code error;
    for (fs::path folder = fs::canonical(deviceFolder, error); !error && folder.has_relative_path();
         folder = folder.parent_path()) {
        if (fs::exists(folder / "idVendor"))
            return UsbIdentity{firstLine(folder / "idVendor"), firstLine(folder / "idProduct"),
                               firstLine(folder / "product"), firstLine(folder / "serial")};
        if (folder == sysRoot)
            break;
    }
    return std::nullopt;
}

// The driver of a tty's device; "" when none is bound. Newer kernels put
// generic serial-base devices ("port", "ctrl") between a UART and its tty:
// the UART's own driver is then further up.
std::string driverName(const fs::path& device)
{
    std::error_code error;
    fs::path folder = fs::canonical(device, error);
    for (int level = 0; !error && level < 4; ++level, folder = folder.parent_path()) {
        const fs::path driver = fs::read_symlink(folder / "driver", error);
        if (error)
            return "";
        if (driver.string().find("/serial-base/") == std::string::npos)
            return driver.filename();
    }
    return "";
}

void describe(Console& console, const std::string& name, const fs::path& ttyFolder, const fs::path& sysRoot)
{
    const fs::path device = ttyFolder / "device";
    console.print("/dev/%s\n", name.c_str());
    const std::string driver = driverName(device);
    console.print("  driver:        %s\n", driver.empty() ? "unknown" : driver.c_str());
    if (const auto usb = usbIdentity(device, sysRoot)) {
        console.print("  usb id:        %s:%s\n", usb->vendor.c_str(), usb->product.c_str());
        if (!usb->productName.empty())
            console.print("  product:       %s\n", usb->productName.c_str());
        if (!usb->serial.empty())
            console.print("  serial number: %s\n", usb->serial.c_str());
    }
    const std::string latency = firstLine(device / "latency_timer");
    if (latency.empty())
        return;
    // A port the link holds open reads 1: the link asks the driver for low
    // latency after every open. A higher value means nobody asked yet.
    const int milliseconds = std::atoi(latency.c_str());
    console.print("  latency timer: %s ms%s\n", latency.c_str(),
                  milliseconds == 1 ? " (low latency, as the link sets it while it runs)" : "");
    if (milliseconds <= 1)
        return;
    console.print("  warning: the adapter holds received bytes up to %s ms, far longer than the link's 1 ms poll;\n"
                  "           the link lowers it to 1 ms while it has the port open; for other programs\n"
                  "           lower it with: echo 1 | sudo tee /sys/bus/usb-serial/devices/%s/latency_timer\n",
                  latency.c_str(), name.c_str());
}

// A legacy UART slot (ttyS2 on most PCs) has a device and a driver but no
// UART behind it: the kernel reports its port type as 0 (unknown).
bool emptyUartSlot(const fs::path& ttyFolder)
{
    const std::string type = firstLine(ttyFolder / "type");
    return !type.empty() && std::atoi(type.c_str()) == 0;
}

// Terminal devices with hardware behind them, by name: a device in the
// system's tree (virtual consoles, /dev/tty, /dev/console and pseudo-terminals
// have none) that is not an empty UART slot.
std::vector<std::string> realPorts(const fs::path& classTty)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(classTty, error))
        if (fs::exists(entry.path() / "device") && !emptyUartSlot(entry.path()))
            names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// One line: the name and what it is (the USB product, or else the driver).
void summarise(Console& console, const std::string& name, const fs::path& ttyFolder, const fs::path& sysRoot)
{
    std::string what;
    if (const auto usb = usbIdentity(ttyFolder / "device", sysRoot))
        what = usb->productName.empty() ? "USB " + usb->vendor + ":" + usb->product : usb->productName;
    if (what.empty())
        what = driverName(ttyFolder / "device");
    if (what.empty())
        what = "serial port";
    console.print("/dev/%-12s %s\n", name.c_str(), what.c_str());
}

} // namespace

int runPorts(const PortsOptions& options)
{
    Console console;
    if (options.all) {
        const std::vector<std::string> names = SerialPort::list();
        for (const std::string& name : names)
            console.print("/dev/%s\n", name.c_str());
        if (names.empty())
            console.print("no terminal devices in /dev\n");
        return 0;
    }

    const fs::path sysRoot = fs::path(options.root) / "sys";
    const fs::path classTty = sysRoot / "class" / "tty";
    const std::vector<std::string> real = realPorts(classTty);
    if (real.empty()) {
        console.print("no serial ports with hardware behind them (%s); --all lists every terminal device\n",
                      classTty.c_str());
        return 0;
    }
    for (const std::string& name : real) {
        if (options.verbose)
            describe(console, name, classTty / name, sysRoot);
        else
            summarise(console, name, classTty / name, sysRoot);
    }
    return 0;
}

} // namespace padlinktool
