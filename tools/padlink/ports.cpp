// padlink ports [-v] [--probe] [--json] [--all]: the serial ports with
// hardware behind them, and what the system knows of each (driver, USB
// identity, latency timer, who may open it, who holds it).

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "commands.h"
#include "console.h"
#include "padLink/padLinkDriver.h"
#include "padLink/serialPort.h"
#include "portAccess.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

// A missing or unreadable file gives an empty string, the same as an empty first line. Callers
// rely on this: an absent sysfs attribute simply becomes an empty field.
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
    // The tty's device entry is a link, and only its resolved path has the USB device among its
    // parents. A folder such as 1-2/1-2:1.0/ttyUSB0 is climbed until 1-2, which holds idVendor.
    // The climb ends at sysRoot or, at the latest, at the root of the file system; if the path
    // does not resolve, the loop does not run.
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
    // Each round reads the driver link of one folder and moves up only when that driver belongs to
    // serial-base. With "port" and "ctrl" in between, the third round reaches the UART's own
    // driver; four rounds is the limit. A folder without a driver link ends the search at once, so
    // a parent's driver is not reported for a device that has none.
    for (int level = 0; !error && level < 4; ++level, folder = folder.parent_path()) {
        const fs::path driver = fs::read_symlink(folder / "driver", error);
        if (error)
            return "";
        if (driver.string().find("/serial-base/") == std::string::npos)
            return driver.filename();
    }
    return "";
}

// Everything `ports` shows of one port.
struct PortFacts {
    std::string name, path, driver, description;
    std::optional<UsbIdentity> usb;
    std::string latencyTimer; ///< milliseconds as sysfs gives them; empty when none
    std::optional<PortPermissions> permissions;
    std::vector<PortHolder> holders;
    std::string probe; ///< with --probe: "taken", "refused: ..." or "not checked: ..."
};

// termios speeds may be codes rather than baud numbers, so the rate is looked up backwards in
// baudRateMap. A code the map does not have is printed as it is.
std::string rateOf(speed_t speed)
{
    for (const auto& [rate, constant] : baudRateMap)
        if (static_cast<speed_t>(constant) == speed)
            return std::to_string(rate);
    return "speed code " + std::to_string(speed);
}

// Whether the port takes 1,000,000 baud 8N1. Opening raises DTR, which
// resets some boards, so this runs only when asked, never on a port another
// process holds, and puts back the settings it found.
std::string probeLine(const std::string& path, const std::vector<PortHolder>& holders)
{
    if (!holders.empty())
        return "not checked: held by another program";
    // O_NOCTTY keeps the port from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier signal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string("not checked: cannot open (") + std::strerror(errno) + ")";
    termios found{};
    if (tcgetattr(fd, &found) != 0) {
        close(fd);
        return "not checked: not a terminal";
    }
    // Starts from the settings found, so that what is not changed below stays as it was. found
    // itself must stay untouched: it is what gets put back.
    termios asked = found;
    cfmakeraw(&asked);
    // cfmakeraw already selects eight data bits without parity but leaves stop bits and hardware
    // flow control alone, so those are cleared here.
    asked.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    cfsetspeed(&asked, B1000000);
    // tcsetattr reports success when only some of the changes took effect, so its result would not
    // answer the question. The settings are read back into got and judged instead.
    tcsetattr(fd, TCSANOW, &asked);
    termios got{};
    tcgetattr(fd, &got);
    // Put back before the judging below, so that each of the three results leaves through the same
    // restore and close.
    tcsetattr(fd, TCSANOW, &found);
    close(fd);
    if (cfgetospeed(&got) != B1000000)
        return "refused: runs at " + rateOf(cfgetospeed(&got)) + " baud";
    // The mask keeps the data size, parity and stop bit flags together; the rest equals CS8 only
    // with eight data bits, no parity and one stop bit.
    if ((got.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8)
        return "refused: not 8N1";
    return "taken";
}

// Gathers from sysfs first, then from the node in /dev. The holders have to be known before the
// probe, because probeLine leaves a held port alone.
PortFacts factsOf(const std::string& name, const fs::path& classTty, const fs::path& sysRoot, const PortsOptions& options)
{
    PortFacts facts;
    facts.name = name;
    facts.path = "/dev/" + name;
    const fs::path device = classTty / name / "device";
    facts.driver = driverName(device);
    facts.usb = usbIdentity(device, sysRoot);
    facts.latencyTimer = firstLine(device / "latency_timer");
    // The first that is known wins: the product name, then the ids (vendor 1234 and product 5678
    // give "USB 1234:5678"), then the driver, then a plain "serial port".
    facts.description = facts.usb && !facts.usb->productName.empty() ? facts.usb->productName
                        : facts.usb                                 ? "USB " + facts.usb->vendor + ":" + facts.usb->product
                        : !facts.driver.empty()                     ? facts.driver
                                                                    : "serial port";
    // The plain listing shows only path and description, so it skips the walk through /proc and
    // does not probe, which would open the port.
    if (options.verbose || options.json) {
        facts.permissions = permissionsOf(facts.path);
        facts.holders = holdersOf(facts.path);
        if (options.probe)
            facts.probe = probeLine(facts.path, facts.holders);
    }
    return facts;
}

void printLatency(Console& console, const PortFacts& facts)
{
    if (facts.latencyTimer.empty())
        return;
    // A port the link holds open reads 1: the link asks the driver for low
    // latency after every open. A higher value means nobody asked yet.
    const int milliseconds = std::atoi(facts.latencyTimer.c_str());
    // A timer of 16 prints "16 ms" and then the warning; 1 prints the low latency note and no
    // warning. Text that is not a number converts to 0 and gets neither.
    console.print("  latency timer: %s ms%s\n", facts.latencyTimer.c_str(),
                  milliseconds == 1 ? " (low latency, as the link sets it while it runs)" : "");
    if (milliseconds > 1)
        console.print("  warning: the adapter holds received bytes up to %s ms, far longer than the link's 1 ms poll;\n"
                      "           the link lowers it to 1 ms while it has the port open; for other programs\n"
                      "           lower it with: echo 1 | sudo tee /sys/bus/usb-serial/devices/%s/latency_timer\n",
                      facts.latencyTimer.c_str(), facts.name.c_str());
}

// Permissions are missing when the node could not be examined; the access lines are then left out,
// while the holders are still printed.
void printAccess(Console& console, const PortFacts& facts)
{
    if (facts.permissions) {
        const PortPermissions& access = *facts.permissions;
        console.print("  access:        %s:%s %s, %s\n", access.owner.c_str(), access.group.c_str(), access.mode.c_str(),
                      access.userCanOpen ? "you can open it" : "you cannot open it");
        if (!access.fix.empty())
            console.print("  fix:           %s\n", access.fix.c_str());
    }
    const std::string holders = holdersText(facts.holders);
    console.print("  held by:       %s\n", holders.empty() ? "no other process" : holders.c_str());
    if (!facts.probe.empty())
        console.print("  1000000 8N1:   %s\n", facts.probe.c_str());
}

void printVerbose(Console& console, const PortFacts& facts)
{
    console.print("%s\n", facts.path.c_str());
    console.print("  driver:        %s\n", facts.driver.empty() ? "unknown" : facts.driver.c_str());
    if (facts.usb) {
        console.print("  usb id:        %s:%s\n", facts.usb->vendor.c_str(), facts.usb->product.c_str());
        if (!facts.usb->productName.empty())
            console.print("  product:       %s\n", facts.usb->productName.c_str());
        if (!facts.usb->serial.empty())
            console.print("  serial number: %s\n", facts.usb->serial.c_str());
    }
    printLatency(console, facts);
    printAccess(console, facts);
}

// The ordered type keeps the keys in the order they are added here, so the output reads the same
// way for each port. A value that is not known is mostly written as null, so that a reader finds
// the key either way.
nlohmann::ordered_json jsonOf(const PortFacts& facts)
{
    nlohmann::ordered_json port = {{"name", facts.name}, {"path", facts.path}, {"description", facts.description},
                                   {"driver", facts.driver}};
    port["usb"] = nullptr;
    if (facts.usb)
        port["usb"] = {{"vendor_id", facts.usb->vendor}, {"product_id", facts.usb->product},
                       {"product", facts.usb->productName}, {"serial", facts.usb->serial}};
    // A default-made JSON value is null. The timer goes out as a number, unlike the text kept in
    // PortFacts.
    port["latency_timer_ms"] = facts.latencyTimer.empty() ? nlohmann::ordered_json()
                                                          : nlohmann::ordered_json(std::atoi(facts.latencyTimer.c_str()));
    // Without permissions the "access" key is left out altogether rather than set to null.
    if (facts.permissions)
        port["access"] = {{"owner", facts.permissions->owner}, {"group", facts.permissions->group},
                          {"mode", facts.permissions->mode}, {"user_can_open", facts.permissions->userCanOpen},
                          {"fix", facts.permissions->fix}};
    // Made an array explicitly, so that a port nobody holds gives an empty list and not null.
    port["holders"] = nlohmann::ordered_json::array();
    for (const PortHolder& holder : facts.holders)
        port["holders"].push_back({{"pid", holder.pid}, {"name", holder.name}});
    port["probe"] = facts.probe.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(facts.probe);
    return port;
}

// Lists what SerialPort::list names, without looking into sysfs. The JSON has the same outer
// "ports" list as runPorts prints, but each entry has only name and path.
int listEveryTerminal(Console& console, const PortsOptions& options)
{
    const std::vector<std::string> names = SerialPort::list();
    if (options.json) {
        nlohmann::ordered_json ports = nlohmann::ordered_json::array();
        for (const std::string& name : names)
            ports.push_back({{"name", name}, {"path", "/dev/" + name}});
        console.print("%s\n", nlohmann::ordered_json({{"ports", ports}}).dump(2).c_str());
        return 0;
    }
    for (const std::string& name : names)
        console.print("/dev/%s\n", name.c_str());
    if (names.empty())
        console.print("no terminal devices in /dev\n");
    return 0;
}

} // namespace

// Gathers the facts of all ports first and prints afterwards, as JSON, in full or one line each.
// Finding no port is not a failure: the result is 0 in that case too.
int runPorts(const PortsOptions& options)
{
    Console console;
    if (options.all)
        return listEveryTerminal(console, options);

    // The root option moves only the sysfs lookups: with a root of /tmp/x they read /tmp/x/sys,
    // while the port paths still begin with /dev.
    const fs::path sysRoot = fs::path(options.root) / "sys";
    const fs::path classTty = sysRoot / "class" / "tty";
    std::vector<PortFacts> ports;
    for (const std::string& name : serialPortNames(sysRoot))
        ports.push_back(factsOf(name, classTty, sysRoot, options));

    // Handled before the check for an empty list, so that a program reading the JSON gets an empty
    // "ports" array instead of a sentence.
    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const PortFacts& facts : ports)
            list.push_back(jsonOf(facts));
        console.print("%s\n", nlohmann::ordered_json({{"ports", list}}).dump(2).c_str());
        return 0;
    }
    if (ports.empty()) {
        console.print("no serial ports with hardware behind them (%s); --all lists every terminal device\n",
                      classTty.c_str());
        return 0;
    }
    for (const PortFacts& facts : ports) {
        if (options.verbose)
            printVerbose(console, facts);
        else
            console.print("%-17s %s\n", facts.path.c_str(), facts.description.c_str());
    }
    return 0;
}

} // namespace padlinktool
