#pragma once
// Who may open a serial port and who holds it: what a user needs to know when
// a port will not open, and what `padlink ports -v` shows of each port.

#include <optional>
#include <string>
#include <vector>

namespace padlinktool {

struct PortHolder {
    int pid = 0;
    std::string name; ///< the process's command name
};

struct PortPermissions {
    std::string owner, group; ///< names (numbers when unknown)
    std::string mode;         ///< as ls shows it, e.g. "crw-rw----"
    bool userCanOpen = false; ///< for reading and writing, as this user
    std::string fix;          ///< what to do when the user cannot; empty otherwise
};

/// Processes other than this one that hold `devicePath` open (found through
/// /proc/*/fd, as fuser does; processes of other users may be hidden).
std::vector<PortHolder> holdersOf(const std::string& devicePath);

/// "812 (ModemManager), 903 (screen)"; empty for none.
std::string holdersText(const std::vector<PortHolder>& holders);

/// Owner, group and mode of the node, and whether this user may open it.
std::optional<PortPermissions> permissionsOf(const std::string& devicePath);

/// One or two lines that name why `device` did not open (open's `error`)
/// and what to do: the group to join, the processes holding it, the ports
/// that do exist (from `sysRoot`/class/tty), or that it is not a terminal.
std::string explainOpenFailure(const std::string& device, int error, const std::string& sysRoot = "/sys");

/// Names of the terminal devices with hardware behind them, sorted: a device
/// in `sysRoot`/class/tty (virtual consoles, /dev/tty, /dev/console and
/// pseudo-terminals have none) that is not an empty legacy UART slot (port
/// type 0: no UART answered there).
std::vector<std::string> serialPortNames(const std::string& sysRoot);

} // namespace padlinktool
