// SPDX-License-Identifier: MIT
#include "udevRule/installedRules.h"

#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "common/portAccess.h"
#include "common/printable.h"

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

// The keys a rule uses to pick an adapter, and where the port shows them.
std::string adapterValueOf(const std::string& key, const TtyDevice& tty)
{
    // Dereferences tty.usb unchecked: ruleMatches, the one caller, turns away a port without it
    // first.
    const UsbAdapter& usb = *tty.usb;
    if (key == "ATTRS{idVendor}")
        return usb.vendor;
    if (key == "ATTRS{idProduct}")
        return usb.product;
    if (key == "ATTRS{serial}")
        return usb.serial;
    return usb.busPosition; // KERNELS: the USB device's name, the only parent a rule names
}

// Must list exactly the keys adapterValueOf tells apart. A key added only here would be compared
// with the bus position, the value it falls through to.
bool knownKey(const std::string& key)
{
    return key == "ATTRS{idVendor}" || key == "ATTRS{idProduct}" || key == "ATTRS{serial}" || key == "KERNELS";
}

// Reads the match line, SUBSYSTEM=="tty", KEY=="value", ..., GOTO="padlink_NAME",
// and the interface line, ENV{ID_USB_INTERFACE_NUM}!="00", GOTO="padlink_NAME_end".
void readRule(InstalledRule& rule)
{
    // A file that cannot be opened yields no lines, so its rule stays unreadable but is still
    // listed.
    std::ifstream in(rule.file);
    // Built from the name in the file's name: if a file is renamed by hand, its GOTO no longer
    // agrees and the rule stays unreadable.
    const std::string matchEnd = ", GOTO=\"padlink_" + rule.name + "\"";
    // Group 1 is the key with its braces, group 3 the value without its quotes.
    static const std::regex key(R"re(([A-Z]+(\{[A-Za-z]+\})?)=="([^"]*)")re");
    static const std::regex interface(R"re(ENV\{ID_USB_INTERFACE_NUM\}!="([0-9a-f]{2})", GOTO=.*)re");
    for (std::string line; std::getline(in, line);) {
        std::smatch found;
        if (std::regex_match(line, found, interface)) {
            rule.interfaceNumber = found[1];
            continue;
        }
        // The size test comes before the subtraction, which would wrap round on a line shorter
        // than the ending.
        if (line.rfind("SUBSYSTEM==\"tty\", ", 0) != 0 || line.size() < matchEnd.size() ||
            line.compare(line.size() - matchEnd.size(), matchEnd.size(), matchEnd) != 0)
            continue;
        // 18 is the length of the prefix SUBSYSTEM=="tty", with its trailing space; what stays is
        // the text between it and the GOTO, such as KERNELS=="1-2", ATTRS{idVendor}=="0403".
        const std::string keys = line.substr(18, line.size() - 18 - matchEnd.size());
        bool understood = true;
        for (auto it = std::sregex_iterator(keys.begin(), keys.end(), key); it != std::sregex_iterator(); ++it) {
            // One unknown key spoils the whole rule: matching by the remaining keys alone could
            // pick adapters that udev would not.
            understood = understood && knownKey((*it)[1]);
            rule.keys[(*it)[1]] = (*it)[3];
        }
        rule.readable = understood && rule.keys.count("ATTRS{idVendor}") != 0;
    }
}

} // namespace

// udev numbers below 73 run before the seat rules that turn the uaccess tag
// into an access list for the logged-in user; 60-serial.rules runs before.
fs::path ruleFileOf(const fs::path& root, const std::string& name)
{
    return root / "etc/udev/rules.d" / ("61-padlink-" + name + ".rules");
}

std::vector<InstalledRule> installedRules(const fs::path& root)
{
    // Any leading number is accepted, not just the 61 of ruleFileOf, so 61-padlink-pad.rules and
    // 70-padlink-pad.rules both come back with the name pad; --remove relies on this to find every
    // copy.
    static const std::regex fileName(R"re([0-9]+-padlink-([A-Za-z0-9._-]+)\.rules)re");
    std::vector<InstalledRule> rules;
    std::error_code error;
    // With the error code given, a missing rules folder makes an empty range, and so an empty
    // list, instead of an exception.
    for (const auto& entry : fs::directory_iterator((root / "etc/udev/rules.d").lexically_normal(), error)) {
        std::smatch found;
        const std::string file = entry.path().filename();
        if (!std::regex_match(file, found, fileName) || !entry.is_regular_file(error))
            continue;
        InstalledRule rule;
        rule.name = found[1];
        rule.file = entry.path();
        readRule(rule);
        // Unreadable rules are kept too, so that --list can show them and --remove can delete
        // them.
        rules.push_back(std::move(rule));
    }
    std::sort(rules.begin(), rules.end(),
              [](const InstalledRule& a, const InstalledRule& b) { return naturalLess(a.name, b.name); });
    return rules;
}

bool ruleMatches(const InstalledRule& rule, const TtyDevice& tty)
{
    if (!rule.readable || !tty.usb)
        return false;
    if (!rule.interfaceNumber.empty() && rule.interfaceNumber != tty.usb->interfaceNumber)
        return false;
    // Every key must agree. The list is not empty here, since a readable rule has at least the
    // vendor. A value 1-2 matches the bus position 1-2 but not 1-2.1.
    return std::all_of(rule.keys.begin(), rule.keys.end(), [&](const auto& key) {
        // udev compares with shell-style patterns; padlink writes plain values.
        return fnmatch(key.second.c_str(), adapterValueOf(key.first, tty).c_str(), 0) == 0;
    });
}

std::vector<TtyDevice> portsMatching(const InstalledRule& rule, const fs::path& root)
{
    std::vector<TtyDevice> ports;
    for (const std::string& name : serialPortNames(root)) {
        TtyDevice tty = readTtyDevice(name, root);
        if (tty.usbSerial && ruleMatches(rule, tty))
            ports.push_back(std::move(tty));
    }
    return ports;
}

std::string describeMatch(const InstalledRule& rule)
{
    if (!rule.readable)
        return "a rule padlink cannot read (changed by hand?)";
    // An absent key reads as empty, so its clause is left out below. Values are escaped because a
    // file edited by hand can hold control characters.
    const auto value = [&](const char* key) {
        const auto found = rule.keys.find(key);
        return found == rule.keys.end() ? std::string() : printable(found->second);
    };
    std::string text = "USB " + value("ATTRS{idVendor}") + ":" + value("ATTRS{idProduct}");
    if (!value("ATTRS{serial}").empty())
        text += ", serial number " + value("ATTRS{serial}");
    if (!value("KERNELS").empty())
        text += ", on USB port " + value("KERNELS");
    // Needs no escaping: readRule only takes two hex digits.
    if (!rule.interfaceNumber.empty())
        text += ", interface " + rule.interfaceNumber;
    return text;
}

} // namespace padlinktool
