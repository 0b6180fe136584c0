// SPDX-License-Identifier: MIT
#pragma once
// The udev rules padlink udev-rule installed: found in etc/udev/rules.d below
// a root, read back, and matched against the adapters present, for --list,
// --remove and the warning that another rule already names an adapter. Rules
// written by every release so far have the same lines, so all of them read.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/ttyDevice.h"

namespace padlinktool {

/// One installed rule: /dev/padlink/NAME and the keys that pick its adapter.
struct InstalledRule {
    std::string name;            ///< NAME of /dev/padlink/NAME
    std::filesystem::path file;  ///< where it lies, below the root
    bool readable = false;       ///< its match line was found and understood
    std::map<std::string, std::string> keys; ///< "ATTRS{idVendor}" -> "0403", "KERNELS" -> "1-2", ...
    std::string interfaceNumber; ///< the only interface it applies to ("00"); empty: any
};

/// The file of the rule named `name` below `root`, whether or not it exists.
std::filesystem::path ruleFileOf(const std::filesystem::path& root, const std::string& name);

/// Every padlink rule in `root`/etc/udev/rules.d, by name.
std::vector<InstalledRule> installedRules(const std::filesystem::path& root);

/// Whether the rule picks the port `tty` (a USB adapter's), as udev would.
bool ruleMatches(const InstalledRule& rule, const TtyDevice& tty);

/// The serial ports below `root` that the rule picks now, in natural order.
std::vector<TtyDevice> portsMatching(const InstalledRule& rule, const std::filesystem::path& root);

/// "USB 0403:6001, serial number A50285BI, on USB port 1-2, interface 00",
/// escaped for the terminal.
std::string describeMatch(const InstalledRule& rule);

} // namespace padlinktool
