// SPDX-License-Identifier: MIT
// padlink ports [-v] [--probe] [--json] [--all]: the serial ports with
// hardware behind them, and what the system knows of each (driver, USB
// identity, stable names, latency timer, who may open it, who holds it, and
// the desktop services that may take it away). --all adds every terminal
// device, and the pseudo-terminals that programs play devices on.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/commands.h"
#include "common/console.h"
#include "common/desktopServices.h"
#include "deviceIdentity.h"
#include "padLink/padLinkDriver.h"
#include "common/portAccess.h"
#include "common/printable.h"
#include "common/ttyDevice.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace padlinktool {
namespace {

// What --probe found; `result` is one of the documented words.
struct ProbeResult {
    std::string result; ///< "taken", "refused", "not-checked" or "unknown"
    std::string reason; ///< for all but "taken": why, in words
    long speed = 0;     ///< "refused": the speed the port runs at in baud (0: not a standard rate)
};

// Everything `ports` shows of one port.
struct PortFacts {
    TtyDevice tty;
    std::string description; ///< made printable
    std::string identity;    ///< as the link records it at an open, made printable
    std::optional<PortPermissions> permissions;
    PortHolders holders;
    std::optional<ProbeResult> probe;
    std::vector<ServiceWarning> warnings;
};

// A pseudo-terminal that is some session's controlling terminal (a shell's in
// a terminal window, a login's over ssh) is a person's terminal, not a
// device: --all leaves it out and says whose it is.
struct SessionTerminal {
    std::string path;
    padlinkidentity::SessionLeader leader;
};

struct Listing {
    std::vector<PortFacts> ports;
    std::vector<SessionTerminal> sessionTerminals;
};

// The rate of a speed_t as cfgetospeed returns it; 0 for a non-standard one.
// Up to glibc 2.41 a speed_t is the kernel's code, which baudRateMap holds as
// the BaudRate; from 2.42 on it is the rate itself.
long rateOf(speed_t speed)
{
    constexpr bool speedIsRate = B9600 == 9600;
    for (const auto& [rate, code] : baudRateMap)
        if (speed == (speedIsRate ? static_cast<speed_t>(rate) : static_cast<speed_t>(code)))
            return static_cast<long>(rate);
    return 0;
}

ProbeResult notChecked(const std::string& reason)
{
    return {"not-checked", reason, 0};
}

// The probe itself, on the port open and locked as `fd`.
ProbeResult probeOpen(int fd)
{
    termios found{};
    if (tcgetattr(fd, &found) != 0)
        return notChecked("not a terminal");
    termios asked = found;
    cfmakeraw(&asked);
    asked.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    cfsetspeed(&asked, B1000000);
    termios got{};
    const bool applied = tcsetattr(fd, TCSANOW, &asked) == 0 && tcgetattr(fd, &got) == 0;
    const int setError = errno;
    tcsetattr(fd, TCSANOW, &found);
    if (!applied)
        return {"unknown", std::string("the settings could not be applied or read back (") + std::strerror(setError) + ")", 0};
    const long speed = rateOf(cfgetospeed(&got));
    if (cfgetospeed(&got) != B1000000)
        return {"refused", speed != 0 ? "runs at " + std::to_string(speed) + " baud" : "runs at a non-standard speed", speed};
    if ((got.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8)
        return {"refused", "not 8N1", speed};
    return {"taken", "", speed};
}

// Whether the port takes 1,000,000 baud 8N1. Opening raises DTR, which
// resets some boards, so this runs only when asked, never on a port another
// process holds or may hold, and puts back the settings it found.
ProbeResult probe(const std::string& node, const PortFacts& facts)
{
    if (!facts.tty.hardware)
        return notChecked("no hardware behind it");
    if (facts.tty.emptySlot)
        return notChecked("no UART answered at this slot");
    if (!facts.holders.known.empty())
        return notChecked("held by another program");
    if (!facts.holders.complete && geteuid() != 0)
        return notChecked("other users' processes cannot be seen, and one of them may hold it; run as root to probe");
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return notChecked(std::string("cannot open it (") + std::strerror(errno) + ")");
    // A program may have opened the port since the holders were looked for:
    // one that locks it (as the link does) or made it exclusive (which root's
    // open passes) is left alone.
    int exclusive = 0;
    if ((flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
        (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)) {
        close(fd);
        return notChecked("held by another program");
    }
    const ProbeResult result = probeOpen(fd);
    flock(fd, LOCK_UN);
    close(fd);
    return result;
}

std::string describe(const TtyDevice& tty)
{
    if (tty.pseudoTerminal)
        return "pseudo-terminal";
    if (!tty.hardware)
        return "no hardware behind it";
    if (tty.emptySlot)
        return (tty.driver.empty() ? "serial" : printable(tty.driver)) + " slot, no UART answered";
    if (tty.usb && !tty.usb->productName.empty())
        return printable(tty.usb->productName);
    if (tty.usb)
        return "USB " + printable(tty.usb->vendor) + ":" + printable(tty.usb->product);
    return !tty.driver.empty() ? printable(tty.driver) : "serial port";
}

// The device as the link records it at an open, in the library's words: the
// link opens only this device again after a loss (see padLinkDriver.h).
std::string linkIdentityOf(const TtyDevice& tty, const fs::path& root)
{
    if (tty.pseudoTerminal)
        return padlinkidentity::describe(padlinkidentity::inspect((root / "dev" / tty.name).string()).identity);
    padlinkidentity::DeviceIdentity identity;
    if (tty.usb) {
        identity.kind = padlinkidentity::DeviceIdentity::Kind::usb;
        identity.vendor = tty.usb->vendor;
        identity.product = tty.usb->product;
        identity.serial = tty.usb->serial;
        identity.usbPort = tty.usb->busPosition;
        identity.usbInterface = tty.usb->interfaceNumber;
        identity.usbPortNumber = tty.usb->portNumber;
        return padlinkidentity::describe(identity);
    }
    unsigned major = 0, minor = 0;
    std::error_code error;
    const fs::path sys = root / "sys";
    const fs::path folder = fs::canonical(sys / "dev" / "char" / tty.deviceNumber, error);
    if (tty.deviceNumber.empty() || std::sscanf(tty.deviceNumber.c_str(), "%u:%u", &major, &minor) != 2 || error)
        return "none readable: the link matches this device by its path";
    identity.kind = padlinkidentity::DeviceIdentity::Kind::other;
    identity.number = makedev(major, minor);
    identity.sysfsDevice = "/sys" + folder.string().substr(fs::canonical(sys, error).string().size());
    return padlinkidentity::describe(identity);
}

void printLatency(Console& console, const PortFacts& facts)
{
    const std::string& timer = facts.tty.latencyTimer;
    if (timer.empty())
        return;
    // A port the link holds open reads 1: the link asks the driver for low
    // latency after every open. A higher value means nobody asked yet.
    const int milliseconds = std::atoi(timer.c_str());
    console.print("  latency timer: %s ms%s\n", printable(timer).c_str(),
                  milliseconds == 1 ? " (low latency, as the link sets it while it runs)" : "");
    if (milliseconds > 1)
        console.print("  warning: the adapter holds received bytes up to %d ms, far longer than the link's 1 ms poll;\n"
                      "           the link lowers it to 1 ms while it has the port open; for other programs\n"
                      "           lower it with: echo 1 | sudo tee /sys/bus/usb-serial/devices/%s/latency_timer\n",
                      milliseconds, facts.tty.name.c_str());
}

void printProbe(Console& console, const ProbeResult& result)
{
    if (result.result == "taken")
        console.print("  1000000 8N1:   taken\n");
    else
        console.print("  1000000 8N1:   %s: %s\n", result.result == "not-checked" ? "not checked" : result.result.c_str(),
                      result.reason.c_str());
}

void printAccess(Console& console, const PortFacts& facts)
{
    if (facts.permissions) {
        const PortPermissions& access = *facts.permissions;
        console.print("  access:        %s:%s %s, %s\n", printable(access.owner).c_str(), printable(access.group).c_str(),
                      access.mode.c_str(), access.userCanOpen ? "you can open it" : "you cannot open it");
        if (!access.fix.empty())
            console.print("  fix:           %s\n", printable(access.fix).c_str());
    }
    console.print("  held by:       %s\n", holdersLine(facts.holders).c_str());
    if (facts.probe)
        printProbe(console, *facts.probe);
}

// A port's warnings stand among its fields; the system's after the list.
void printWarnings(Console& console, const std::vector<ServiceWarning>& warnings, bool ofPort)
{
    for (const ServiceWarning& warning : warnings)
        console.print(ofPort ? "  warning:       %s\n  fix:           %s\n" : "warning: %s\n  fix: %s\n",
                      warning.what.c_str(), warning.fix.c_str());
}

void printVerbose(Console& console, const PortFacts& facts)
{
    const TtyDevice& tty = facts.tty;
    const auto field = [&](const char* label, const std::string& value) {
        if (!value.empty())
            console.print("  %-14s %s\n", label, printable(value).c_str());
    };
    console.print("%s\n", printable(tty.path).c_str());
    console.print("  driver:        %s\n", tty.driver.empty() ? "unknown" : printable(tty.driver).c_str());
    if (tty.pseudoTerminal)
        console.print("  hardware:      none (a pseudo-terminal: the program at its other end plays the device)\n");
    else if (!tty.hardware)
        console.print("  hardware:      none (a virtual terminal)\n");
    if (tty.emptySlot)
        console.print("  hardware:      none (no UART answered at this slot)\n");
    if (tty.usb) {
        console.print("  usb id:        %s:%s\n", printable(tty.usb->vendor).c_str(), printable(tty.usb->product).c_str());
        field("product:", tty.usb->productName);
        field("manufacturer:", tty.usb->manufacturer);
        field("serial number:", tty.usb->serial);
    }
    field("by-id:", tty.byId);
    field("by-path:", tty.byPath);
    console.print("  link identity: %s\n", facts.identity.c_str());
    printLatency(console, facts);
    printAccess(console, facts);
    printWarnings(console, facts.warnings, true);
}

void printShort(Console& console, const PortFacts& facts)
{
    console.print("%-17s %s\n", printable(facts.tty.path).c_str(), facts.description.c_str());
    if (!facts.tty.byId.empty())
        console.print("%-17s %s\n", "", printable(facts.tty.byId).c_str());
}

Json orNull(const std::string& text)
{
    return text.empty() ? Json() : Json(text);
}

Json jsonOf(const std::vector<ServiceWarning>& warnings)
{
    Json list = Json::array();
    for (const ServiceWarning& warning : warnings)
        list.push_back({{"warning", warning.what}, {"fix", warning.fix}});
    return list;
}

Json jsonOf(const PortFacts& facts)
{
    const TtyDevice& tty = facts.tty;
    Json port = {{"name", tty.name},         {"path", tty.path},           {"by_id", orNull(tty.byId)},
                 {"by_path", orNull(tty.byPath)}, {"description", facts.description}, {"driver", tty.driver}};
    port["usb"] = nullptr;
    if (tty.usb)
        port["usb"] = {{"vendor_id", tty.usb->vendor},         {"product_id", tty.usb->product},
                       {"product", tty.usb->productName},      {"manufacturer", tty.usb->manufacturer},
                       {"serial", tty.usb->serial}};
    port["link_identity"] = facts.identity;
    port["latency_timer_ms"] = tty.latencyTimer.empty() ? Json() : Json(std::atoi(tty.latencyTimer.c_str()));
    if (facts.permissions)
        port["access"] = {{"owner", facts.permissions->owner}, {"group", facts.permissions->group},
                          {"mode", facts.permissions->mode}, {"user_can_open", facts.permissions->userCanOpen},
                          {"fix", facts.permissions->fix}};
    else
        port["access"] = nullptr;
    port["holders"] = Json::array();
    for (const PortHolder& holder : facts.holders.known)
        port["holders"].push_back({{"pid", holder.pid}, {"name", holder.name}});
    port["holders_complete"] = facts.holders.complete;
    port["probe"] = nullptr;
    if (facts.probe) {
        const ProbeResult& result = *facts.probe;
        port["probe"] = {{"result", result.result}};
        if (result.result == "refused")
            port["probe"]["speed"] = result.speed != 0 ? Json(result.speed) : Json();
        if (!result.reason.empty())
            port["probe"]["reason"] = result.reason;
    }
    port["warnings"] = jsonOf(facts.warnings);
    return port;
}

// Strings from devices and process names may hold any bytes: invalid UTF-8
// becomes U+FFFD rather than ending the program.
std::string jsonText(const Json& document)
{
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The other end of a pseudo-terminal, for its description.
std::string otherEndOf(const TtyDevice& tty, const PseudoTerminalMasters& masters)
{
    const auto players = masters.holders.find(std::stoi(tty.name.substr(4))); // "pts/N", N of at most 9 digits
    if (players != masters.holders.end())
        return "pseudo-terminal, other end held by " + holdersText(players->second);
    return masters.complete ? "pseudo-terminal, other end held by no process visible here"
                            : "pseudo-terminal, other end held by a process this user cannot see";
}

// Whether --root names this system's own root, whose processes are the ones
// running here.
bool isThisSystem(const std::string& root)
{
    std::error_code error;
    return fs::equivalent(root, "/", error);
}

// This system's pseudo-terminals, but for the sessions' terminals, which are
// gathered in `sessionTerminals`. Processes are this system's: a tree given
// with --root has none, and its pseudo-terminals are not listed.
std::vector<std::string> pseudoTerminalsOf(const PortsOptions& options, std::vector<SessionTerminal>& sessionTerminals)
{
    if (!isThisSystem(options.root))
        return {};
    constexpr unsigned kFirstMajor = 136, kMajors = 8; // Unix 98 pseudo-terminals, /dev/pts/N
    std::vector<std::string> devices;
    for (const std::string& name : pseudoTerminalNames("/")) {
        struct stat node{};
        if (stat(("/dev/" + name).c_str(), &node) != 0 || !S_ISCHR(node.st_mode) ||
            major(node.st_rdev) - kFirstMajor >= kMajors)
            continue; // closed meanwhile, or no pseudo-terminal (a /dev/pts that is no devpts)
        if (const auto leader = padlinkidentity::controllingSessionOf(node.st_rdev, node.st_dev))
            sessionTerminals.push_back({"/dev/" + name, *leader});
        else
            devices.push_back(name);
    }
    return devices;
}

// The port of another adapter that matches `usb`'s port: the same interface
// and port number on the USB device at `busPosition`.
const PortFacts* counterpartOn(const std::string& busPosition, const UsbAdapter& usb,
                               const std::vector<PortFacts>& ports)
{
    for (const PortFacts& other : ports)
        if (other.tty.usb && other.tty.usb->busPosition == busPosition &&
            other.tty.usb->interfaceNumber == usb.interfaceNumber && other.tty.usb->portNumber == usb.portNumber)
            return &other;
    return nullptr;
}

// A serial number names an adapter only while no other reports it too
// (clones often share one): the link then follows the adapter on its USB
// port only, and a udev rule must match the port as well.
std::optional<ServiceWarning> sharedSerialWarning(const PortFacts& facts, const std::vector<PortFacts>& ports,
                                                  const fs::path& root)
{
    if (!facts.tty.usb || facts.tty.usb->serial.empty())
        return std::nullopt;
    const UsbAdapter& usb = *facts.tty.usb;
    std::vector<std::string> others;
    for (const std::string& busPosition : usbTwinsOf(usb, root)) {
        const PortFacts* other = counterpartOn(busPosition, usb, ports);
        others.push_back(other != nullptr ? printable(other->tty.path) + " (USB port " + printable(busPosition) + ")"
                                          : "the adapter on USB port " + printable(busPosition));
    }
    if (others.empty())
        return std::nullopt;
    const std::string port = printable(usb.busPosition);
    return ServiceWarning{
        "shares its serial number " + printable(usb.serial) + " with " + joined(others) + ", another " +
            printable(usb.vendor) + ":" + printable(usb.product) +
            " adapter: the serial number does not tell them apart, so the link follows this one only on its USB "
            "port " + port,
        "name it by its USB port: padlink udev-rule " + printable(facts.tty.path) +
            " --name NAME (the rule matches USB port " + port + " as well)"};
}

Listing gatherFacts(const PortsOptions& options, const RunningServices& services)
{
    const fs::path root = options.root;
    Listing listing;
    std::vector<std::string> names = options.all ? terminalNames(root) : serialPortNames(options.root);
    if (options.all) {
        const std::vector<std::string> pseudoTerminals = pseudoTerminalsOf(options, listing.sessionTerminals);
        names.insert(names.end(), pseudoTerminals.begin(), pseudoTerminals.end());
    }
    const bool detailed = options.verbose || options.json;
    // The nodes as this tree has them: below --root they may lead elsewhere.
    std::vector<std::string> nodes;
    for (const std::string& name : names)
        nodes.push_back((root / "dev" / name).string());
    const auto holders = detailed ? holdersOf(nodes) : std::map<std::string, PortHolders>{};
    const bool anyPseudoTerminal =
        std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.rfind("pts/", 0) == 0; });
    const PseudoTerminalMasters masters = anyPseudoTerminal ? pseudoTerminalMasters() : PseudoTerminalMasters{};

    for (size_t i = 0; i < names.size(); ++i) {
        PortFacts facts;
        facts.tty = readTtyDevice(names[i], root);
        facts.description = facts.tty.pseudoTerminal ? otherEndOf(facts.tty, masters) : describe(facts.tty);
        if (detailed) {
            facts.identity = linkIdentityOf(facts.tty, root);
            facts.permissions = permissionsOf(nodes[i], facts.tty.hardware);
            facts.holders = holders.at(nodes[i]);
            if (options.probe)
                facts.probe = probe(nodes[i], facts);
            const bool heldByModemManager =
                std::any_of(facts.holders.known.begin(), facts.holders.known.end(),
                            [](const PortHolder& holder) { return holder.name == "ModemManager"; });
            facts.warnings = modemManagerWarnings(facts.tty, services, root, heldByModemManager);
        }
        listing.ports.push_back(std::move(facts));
    }
    if (detailed)
        for (PortFacts& facts : listing.ports)
            if (const std::optional<ServiceWarning> shared = sharedSerialWarning(facts, listing.ports, root))
                facts.warnings.push_back(*shared);
    return listing;
}

// "/dev/pts/0 (session 812, bash), /dev/pts/3 (session 903, sshd)"
std::string sessionTerminalsText(const std::vector<SessionTerminal>& terminals)
{
    std::vector<std::string> items;
    for (const SessionTerminal& terminal : terminals)
        items.push_back(printable(terminal.path) + " (session " + std::to_string(terminal.leader.pid) + ", " +
                        printable(terminal.leader.command) + ")");
    return joined(items);
}

Json jsonOf(const std::vector<SessionTerminal>& terminals)
{
    Json list = Json::array();
    for (const SessionTerminal& terminal : terminals)
        list.push_back({{"path", terminal.path}, {"session", terminal.leader.pid}, {"command", terminal.leader.command}});
    return list;
}

} // namespace

int runPorts(const PortsOptions& options)
{
    if (options.probe && !options.verbose && !options.json) {
        printError("--probe shows its findings in the detailed listing: add -v or --json "
                   "(padlink ports -v --probe; see padlink ports --help)");
        return 2;
    }
    Console console;
    const RunningServices services = RunningServices::find();
    const Listing listing = gatherFacts(options, services);
    const std::vector<PortFacts>& ports = listing.ports;
    const std::vector<ServiceWarning> systemWarnings = brlttyWarnings(services, options.root);

    if (options.json) {
        Json list = Json::array();
        for (const PortFacts& facts : ports)
            list.push_back(jsonOf(facts));
        Json document = {{"ports", list}, {"warnings", jsonOf(systemWarnings)}};
        if (options.all)
            document["session_terminals"] = jsonOf(listing.sessionTerminals);
        console.print("%s\n", jsonText(document).c_str());
        return 0;
    }
    if (ports.empty())
        console.print(options.all ? "no terminal devices in %s/dev\n"
                                  : "no serial ports with hardware behind them (%s/sys/class/tty); "
                                    "--all lists every terminal device\n",
                      options.root == "/" ? "" : printable(options.root).c_str());
    for (const PortFacts& facts : ports) {
        if (options.verbose)
            printVerbose(console, facts);
        else
            printShort(console, facts);
    }
    if (!listing.sessionTerminals.empty())
        console.print("left out, as sessions' terminals rather than devices: %s\n",
                      sessionTerminalsText(listing.sessionTerminals).c_str());
    printWarnings(console, systemWarnings, false);
    return 0;
}

} // namespace padlinktool
