// SPDX-License-Identifier: MIT
#pragma once
// Who may open a serial port and who holds it: what a user needs to know when
// a port will not open, and what `padlink ports -v` shows of each port.

#include <sys/types.h>

#include <map>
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

struct PortHolders {
    std::vector<PortHolder> known;
    /// False when some processes could not be looked into (another user's,
    /// as an ordinary user): one of those may hold the port too.
    bool complete = true;
};

/// The user's name, or the number when it has none.
std::string userName(uid_t uid);

/// Processes other than this one that hold each of `devicePaths` open (found
/// through /proc/*/fd, as fuser does), keyed by the path as given.
std::map<std::string, PortHolders> holdersOf(const std::vector<std::string>& devicePaths);
PortHolders holdersOf(const std::string& devicePath);

/// The holders of `devicePath` that share it with whoever opens it next: a
/// process that also holds the master side of the same pseudo-terminal is
/// its far side, the device itself (a program playing a peripheral), and is
/// left out.
std::vector<PortHolder> competingHolders(const std::string& devicePath);

/// The processes other than this one that hold the master side of each of
/// this system's pseudo-terminals (/dev/pts/N, keyed by N): the programs that
/// play the devices (a peripheral, one end of a socat pair, a terminal
/// emulator). A container's pseudo-terminals, with the same numbers in a
/// devpts instance of their own, are left out. One look through /proc.
struct PseudoTerminalMasters {
    std::map<int, std::vector<PortHolder>> holders;
    /// False when some processes could not be looked into (another user's,
    /// as an ordinary user).
    bool complete = true;
};
PseudoTerminalMasters pseudoTerminalMasters();

/// "812 (ModemManager), 903 (screen)" with the names made printable; empty for none.
std::string holdersText(const std::vector<PortHolder>& holders);

/// What is known of the holders, for a person: "no other process",
/// "812 (screen)", and when some processes could not be seen, which part
/// is unknown.
std::string holdersLine(const PortHolders& holders);

/// Owner, group and mode of the node, and whether this user may open it.
/// The fix offered depends on whether a device stands behind it
/// (`hardware`, which a udev rule can match) or not (a pseudo-terminal).
std::optional<PortPermissions> permissionsOf(const std::string& devicePath, bool hardware = true);

/// Lines that name why `device` did not open (open's `error`) and what to
/// do: the group to join, the processes holding it, the ports that do exist,
/// or that it is not a terminal; and the desktop services (ModemManager,
/// brltty) that take ports away. Files are read below `root` ("/" normally).
std::string explainOpenFailure(const std::string& device, int error, const std::string& root = "/");

/// Names of the terminal devices with hardware behind them, in natural order:
/// a device in `root`/sys/class/tty (virtual consoles, /dev/tty, /dev/console and
/// pseudo-terminals have none) that is not an empty legacy UART slot (port
/// type 0: no UART answered there).
std::vector<std::string> serialPortNames(const std::string& root);

} // namespace padlinktool
