// SPDX-License-Identifier: MIT
#pragma once
// The desktop services that take serial ports away from a link: ModemManager
// opens new USB serial ports and sends AT commands into them, and brltty takes
// CH340 and CP210x adapters for braille displays and unbinds their driver.
// Running processes are this system's (/proc); files are read below `root`.

#include <filesystem>
#include <string>
#include <vector>

#include "common/ttyDevice.h"

namespace padlinktool {

struct ServiceWarning {
    std::string what; ///< one sentence: what the service does to the port
    std::string fix;  ///< one sentence: what the user can do
};

/// Process IDs of the running processes whose command name is `name`
/// (/proc/PID/comm), this process left out.
std::vector<int> processesNamed(const std::string& name);

/// Scans /proc once for the services; the checks below then cost nothing more.
struct RunningServices {
    std::vector<int> modemManager, brltty;
    static RunningServices find();
};

/// ModemManager running while nothing tells it to leave this USB port alone
/// (udev property ID_MM_DEVICE_IGNORE or ID_MM_PORT_IGNORE); or holding the
/// port (`heldByModemManager`) whatever the port is.
std::vector<ServiceWarning> modemManagerWarnings(const TtyDevice& port, const RunningServices& services,
                                                 const std::filesystem::path& root, bool heldByModemManager = false);

/// A CH340 (1a86:7523) or CP210x (10c4:ea60) adapter in `root`/sys that has no
/// serial port, while brltty runs or its udev rules are active.
std::vector<ServiceWarning> brlttyWarnings(const RunningServices& services, const std::filesystem::path& root);

/// "pid 812" or "pids 812, 905".
std::string pidsText(const std::vector<int>& pids);

} // namespace padlinktool
