// SPDX-License-Identifier: MIT
#include "common/desktopServices.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "common/printable.h"
#include "common/processes.h"

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

// The adapters brltty's rules claim as braille displays that are, far more
// often, plain USB serial adapters.
struct ClaimedAdapter {
    // Lowercase hex without a prefix, the form sysfs uses in idVendor and idProduct, because
    // brlttyWarnings compares the strings exactly.
    const char* vendor;
    const char* product;
    const char* chip;
};
const ClaimedAdapter claimedByBrltty[] = {{"1a86", "7523", "CH340"}, {"10c4", "ea60", "CP210x"}};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string lowercase(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An override in /etc or /run of the same name that links to /dev/null or is
// empty switches a packaged rules file off, as udev documents.
bool masked(const std::string& fileName, const fs::path& root)
{
    for (const char* folder : {"etc/udev/rules.d", "run/udev/rules.d"}) {
        const fs::path overrider = root / folder / fileName;
        std::error_code error;
        // Compares the link's own text, so a link to /dev/null counts in a test tree too. Where
        // there is no link, read_symlink returns an empty path and the test fails.
        if (fs::read_symlink(overrider, error) == "/dev/null")
            return true;
        // The regular-file check comes first, so the size is asked only of something that has one.
        if (fs::is_regular_file(overrider, error) && fs::file_size(overrider, error) == 0)
            return true;
    }
    return false;
}

// Packaged brltty rules that match the adapters above and are not masked.
std::vector<std::string> activeBrlttyRules(const fs::path& root)
{
    std::vector<std::string> active;
    for (const char* folder : {"usr/lib/udev/rules.d", "lib/udev/rules.d"}) {
        std::error_code error;
        // With the error code passed, a folder that does not exist gives an empty loop instead of
        // an exception.
        for (const auto& entry : fs::directory_iterator(root / folder, error)) {
            const std::string name = entry.path().filename();
            if (!contains(name, "brltty") || masked(name, root))
                continue;
            std::ifstream in(entry.path());
            // Rules may write the IDs in either case, so the whole text is lowered before the
            // search.
            const std::string text = lowercase(std::string(std::istreambuf_iterator<char>(in), {}));
            // The vendor ID anywhere in the file is enough; the product ID is not looked at.
            if (contains(text, "1a86") || contains(text, "10c4"))
                active.push_back("/" + (fs::path(folder) / name).string());
        }
    }
    return active;
}

// The USB devices in sys/ that have a serial port below them.
std::set<fs::path> usbDevicesWithPorts(const fs::path& root)
{
    // A set, so an adapter with several ports appears once and brlttyWarnings can look a folder up
    // directly.
    std::set<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/tty", error)) {
        const TtyDevice tty = readTtyDevice(entry.path().filename(), root);
        if (tty.usb)
            folders.insert(tty.usb->folder);
    }
    return folders;
}

} // namespace

std::vector<int> processesNamed(const std::string& name)
{
    std::vector<int> pids;
    // The kernel cuts comm to 15 characters, so a longer name would never match here;
    // "ModemManager" has 12.
    for (const int pid : otherProcesses())
        if (firstLine("/proc/" + std::to_string(pid) + "/comm") == name)
            pids.push_back(pid);
    return pids;
}

RunningServices RunningServices::find()
{
    // The values fill the members in declaration order: modemManager first, then brltty.
    return RunningServices{processesNamed("ModemManager"), processesNamed("brltty")};
}

std::string pidsText(const std::vector<int>& pids)
{
    std::vector<std::string> numbers;
    for (int pid : pids)
        numbers.push_back(std::to_string(pid));
    return (pids.size() == 1 ? "pid " : "pids ") + joined(numbers);
}

std::vector<ServiceWarning> modemManagerWarnings(const TtyDevice& port, const RunningServices& services,
                                                 const fs::path& root, bool heldByModemManager)
{
    if (services.modemManager.empty())
        return {};
    // Either property set to "1" is enough to count the port as ignored.
    const bool ignored = udevProperty(port.deviceNumber, "ID_MM_DEVICE_IGNORE", root) == "1" ||
                         udevProperty(port.deviceNumber, "ID_MM_PORT_IGNORE", root) == "1";
    // A port already held is reported whatever its kind or properties. Otherwise only a USB serial
    // port without an ignore property gets the warning.
    if (!heldByModemManager && (ignored || !port.usbSerial))
        return {};
    const std::string running = "ModemManager is running (" + pidsText(services.modemManager) + ")";
    const std::string what = heldByModemManager
                                 ? running + " and holds " + port.path + ": it probes new serial ports with AT "
                                             "commands and may keep one for about 30 s"
                                 : running + ": it may open " + port.path + " after each plug-in and send AT "
                                             "commands to the device, for up to about 30 s";
    // The udev rule is offered only for a USB serial port that is not yet ignored. In the other
    // cases that get here the port is held already, so the advice is to wait or to stop the
    // service.
    const std::string fix =
        port.usbSerial && !ignored
            ? "keep it away with a udev rule: sudo padlink udev-rule " + port.path + " --name NAME --install"
            : "wait until it lets go, or stop it: sudo systemctl stop ModemManager";
    return {{what, fix}};
}

std::vector<ServiceWarning> brlttyWarnings(const RunningServices& services, const fs::path& root)
{
    const std::vector<std::string> rules = activeBrlttyRules(root);
    // Neither a process nor an unmasked rule could take an adapter, so sysfs is not searched.
    if (services.brltty.empty() && rules.empty())
        return {};
    const std::set<fs::path> withPorts = usbDevicesWithPorts(root);
    std::vector<std::string> usbNames;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "sys/bus/usb/devices", error))
        usbNames.push_back(entry.path().filename());
    // A directory iterator gives no fixed order; sorting keeps the warnings in the same order from
    // run to run.
    std::sort(usbNames.begin(), usbNames.end(), naturalLess);

    // A running brltty is named as the cause even when rules are active too; the rules then show
    // up only in the fix.
    const std::string cause = !services.brltty.empty()
                                  ? "brltty is running (" + pidsText(services.brltty) + ")"
                                  : "brltty's udev rules are active (" + joined(rules) + ")";
    std::string fix = "if no braille display is used here, remove brltty (sudo apt remove brltty)";
    if (!rules.empty()) {
        // Each mask takes the packaged file's own name, the form masked() recognises:
        // /usr/lib/udev/rules.d/85-brltty.rules leads to a link at
        // /etc/udev/rules.d/85-brltty.rules.
        fix += ", or mask its udev rules (";
        for (const std::string& rule : rules)
            fix += "sudo ln -s /dev/null /etc/udev/rules.d/" + fs::path(rule).filename().string() + "; ";
        fix += "sudo udevadm control --reload)";
    }
    // Masking rules does not end a process that already runs, so with both present the text joins
    // the two steps with "and"; without rules, stopping it is an alternative to removing it.
    if (!services.brltty.empty())
        fix += rules.empty() ? ", or stop it (sudo systemctl stop brltty)" : " and stop it (sudo systemctl stop brltty)";
    fix += "; then plug the adapter in again";

    std::vector<ServiceWarning> warnings;
    for (const std::string& name : usbNames) {
        // The entries here are symbolic links into sys/devices; they are resolved so that the path
        // can be looked up in withPorts. An adapter unplugged since the listing fails to resolve
        // and is skipped, as is one that has its serial port.
        const fs::path folder = fs::canonical(root / "sys/bus/usb/devices" / name, error);
        if (error || withPorts.count(folder) != 0)
            continue;
        const std::string vendor = firstLine(folder / "idVendor"), product = firstLine(folder / "idProduct");
        // Vendor and product must both match: 1a86:7523 is reported as a CH340, while another
        // product of vendor 1a86 is passed over.
        for (const ClaimedAdapter& adapter : claimedByBrltty) {
            if (vendor != adapter.vendor || product != adapter.product)
                continue;
            // This string comes from the device itself, so it goes through printable() before it
            // is shown; when it is empty the parentheses are left out too.
            const std::string productName = firstLine(folder / "product");
            warnings.push_back(
                {"the " + std::string(adapter.chip) + " adapter " + vendor + ":" + product +
                     (productName.empty() ? "" : " (" + printable(productName) + ")") + " on USB port " +
                     printable(name) + " has no serial port: " + cause +
                     ", and brltty takes " + adapter.chip + " adapters for braille displays and unbinds their "
                     "serial driver",
                 fix});
        }
    }
    return warnings;
}

} // namespace padlinktool
