// SPDX-License-Identifier: MIT
#include "common/portAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "common/desktopServices.h"
#include "common/processes.h"
#include "common/printable.h"
#include "common/ttyDevice.h"

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

std::string groupName(gid_t gid)
{
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string modeText(mode_t mode)
{
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

const std::string unseenHolders = "unknown: other users' processes cannot be seen";

// /proc mounted with hidepid leaves other users' processes out of the
// listing altogether: for anyone but root the holders are then unknown.
bool otherProcessesHidden()
{
    if (geteuid() == 0)
        return false;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, mountRoot, mountPoint;
        fields >> id >> parent >> numbers >> mountRoot >> mountPoint;
        if (mountPoint != "/proc")
            continue;
        const size_t option = line.find("hidepid=", line.find(" - "));
        if (option == std::string::npos)
            return false;
        const size_t value = option + 8;
        const std::string level = line.substr(value, line.find_first_of(", ", value) - value);
        return level != "0" && level != "off";
    }
    return false;
}

// Whether the open file `descriptorLink` (/proc/PID/fd/N) is `node`. Its path
// alone may name another node: a container's /dev/pts/3, in a devpts
// instance of its own, reads as ours.
bool sameNode(const fs::path& descriptorLink, const struct stat& node)
{
    struct stat opened{};
    return stat(descriptorLink.c_str(), &opened) == 0 && opened.st_dev == node.st_dev &&
           opened.st_ino == node.st_ino;
}

} // namespace

std::string userName(uid_t uid)
{
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string holdersText(const std::vector<PortHolder>& holders)
{
    std::vector<std::string> items;
    for (const PortHolder& holder : holders)
        items.push_back(std::to_string(holder.pid) + " (" + printable(holder.name) + ")");
    return joined(items);
}

std::string holdersLine(const PortHolders& holders)
{
    const std::string known = holdersText(holders.known);
    if (holders.complete)
        return known.empty() ? "no other process" : known;
    return (known.empty() ? "" : known + "; others ") + unseenHolders;
}

std::map<std::string, PortHolders> holdersOf(const std::vector<std::string>& devicePaths)
{
    std::map<std::string, PortHolders> holders;
    struct Port {
        std::string path; // as given
        struct stat node;
    };
    std::map<fs::path, Port> portAt; // keyed by the node's canonical path
    for (const std::string& path : devicePaths) {
        holders[path].complete = !otherProcessesHidden();
        std::error_code error;
        const fs::path target = fs::canonical(path, error);
        struct stat node{};
        if (!error && stat(target.c_str(), &node) == 0)
            portAt[target] = {path, node};
    }
    for (const int pid : otherProcesses()) {
        const fs::path process = "/proc/" + std::to_string(pid);
        std::error_code unreadable;
        std::set<std::string> heldHere; // a process holding a port twice is named once
        for (const auto& fd : fs::directory_iterator(process / "fd", unreadable)) {
            std::error_code ignored;
            const auto found = portAt.find(fs::read_symlink(fd.path(), ignored));
            if (found == portAt.end() || !sameNode(fd.path(), found->second.node) ||
                !heldHere.insert(found->second.path).second)
                continue;
            holders[found->second.path].known.push_back({pid, firstLine(process / "comm")});
        }
        // Another user's process (as an ordinary user): it may hold any of them.
        // A process that ended meanwhile (ENOENT) holds nothing.
        if (unreadable && unreadable != std::errc::no_such_file_or_directory)
            for (auto& entry : holders)
                entry.second.complete = false;
    }
    return holders;
}

PortHolders holdersOf(const std::string& devicePath)
{
    return holdersOf(std::vector<std::string>{devicePath})[devicePath];
}

namespace {

// The number N of a pseudo-terminal's device side /dev/pts/N; -1 for any
// other node.
int ptsNumberOf(const std::string& devicePath)
{
    std::error_code error;
    const fs::path node = fs::canonical(devicePath, error);
    if (error || node.parent_path() != "/dev/pts" || node.filename().string().find_first_not_of("0123456789") !=
                                                             std::string::npos)
        return -1;
    return std::stoi(node.filename().string());
}

// The devpts instance (file system) of this system's /dev/pts; 0 when unknown.
dev_t ownPseudoTerminals()
{
    struct stat pts{};
    return stat("/dev/pts", &pts) == 0 ? pts.st_dev : 0;
}

// Whether the multiplexer `opened` (5:2), a descriptor of `process`, serves
// the devpts instance `instance`. A container's has its own instance, with
// the same numbers and the same path. One inside a devpts is that instance's;
// /dev/ptmx outside one serves the pts folder beside it, taken here as the
// process sees its /dev (a chroot's bind-mounted /dev is ours; when that
// cannot be seen, the process counts).
bool servesInstance(const fs::path& process, const fs::path& descriptor, const struct stat& opened, dev_t instance)
{
    if (opened.st_dev == instance)
        return true;
    constexpr long kDevptsMagic = 0x1cd1; // DEVPTS_SUPER_MAGIC
    struct statfs fileSystem{};
    if (statfs(descriptor.c_str(), &fileSystem) == 0 && static_cast<long>(fileSystem.f_type) == kDevptsMagic)
        return false;
    struct stat pts{};
    return stat((process / "root/dev/pts").c_str(), &pts) != 0 || pts.st_dev == instance;
}

// The number of the pseudo-terminal whose master side `descriptor`
// (/proc/PID/fd/N) is: the multiplexer's descriptor that fdinfo gives a
// tty-index, of the devpts instance `instance`. Only targets ending in /ptmx
// are looked at closer: a stat of any other (a file on a stalled network
// mount) could block.
std::optional<int> masterNumberOf(const fs::path& process, const fs::path& descriptor, dev_t instance)
{
    std::error_code ignored;
    const std::string target = fs::read_symlink(descriptor, ignored).string();
    const std::string suffix = "/ptmx";
    if (target.size() < suffix.size() || target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    struct stat opened{};
    if (stat(descriptor.c_str(), &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != makedev(5, 2) ||
        !servesInstance(process, descriptor, opened, instance))
        return std::nullopt;
    std::ifstream info(process / "fdinfo" / descriptor.filename());
    for (std::string line; std::getline(info, line);) {
        const size_t digits = line.find_first_of("0123456789");
        if (line.rfind("tty-index:", 0) == 0 && digits != std::string::npos && line.size() - digits <= 9)
            return std::stoi(line.substr(digits));
    }
    return std::nullopt;
}

// The pseudo-terminals of `instance` whose master side process `pid` holds.
// Sets `unreadable` when its descriptors cannot be looked into.
std::set<int> mastersHeldBy(int pid, dev_t instance, std::error_code& unreadable)
{
    const fs::path process = "/proc/" + std::to_string(pid);
    std::set<int> numbers;
    for (const auto& fd : fs::directory_iterator(process / "fd", unreadable))
        if (const std::optional<int> number = masterNumberOf(process, fd.path(), instance))
            numbers.insert(*number);
    return numbers;
}

} // namespace

PseudoTerminalMasters pseudoTerminalMasters()
{
    PseudoTerminalMasters masters;
    masters.complete = !otherProcessesHidden();
    const dev_t instance = ownPseudoTerminals();
    for (const int pid : otherProcesses()) {
        std::error_code unreadable;
        const std::set<int> held = mastersHeldBy(pid, instance, unreadable);
        if (!held.empty()) {
            const std::string name = firstLine("/proc/" + std::to_string(pid) + "/comm");
            for (const int number : held)
                masters.holders[number].push_back({pid, name});
        }
        // A process that ended meanwhile (ENOENT) holds nothing.
        if (unreadable && unreadable != std::errc::no_such_file_or_directory)
            masters.complete = false;
    }
    return masters;
}

std::vector<PortHolder> competingHolders(const std::string& devicePath)
{
    std::vector<PortHolder> holders = holdersOf(devicePath).known;
    const int number = ptsNumberOf(devicePath);
    if (number >= 0)
        holders.erase(std::remove_if(holders.begin(), holders.end(),
                                     [number](const PortHolder& holder) {
                                         std::error_code unreadable;
                                         return mastersHeldBy(holder.pid, ownPseudoTerminals(), unreadable).count(number) != 0;
                                     }),
                      holders.end());
    return holders;
}

namespace {

// What lets this user open a node they may not: the group to join when the
// group may read and write it (root's group is no group to join); else, for
// a device a udev rule can match, the rule padlink writes (group dialout,
// mode 0660, and the user at the seat); else (a pseudo-terminal) its owner.
std::string permissionFix(const std::string& devicePath, const struct stat& node, const PortPermissions& permissions,
                          bool hardware)
{
    const std::string user = userName(geteuid());
    if ((node.st_mode & 060) == 060 && node.st_gid != 0)
        return "join the group '" + permissions.group + "' and log in again: sudo usermod -aG " + permissions.group +
               " " + user;
    if (hardware)
        return "only " + permissions.owner + (node.st_gid != 0 && (node.st_mode & 060) != 0 ? " and its group" : "") +
               " may use it; a udev rule gives it group dialout and mode 0660 (and the user at the seat access): "
               "sudo padlink udev-rule " + devicePath + " --name NAME --install, then join dialout if need be: "
               "sudo usermod -aG dialout " + user;
    return "only its owner " + permissions.owner + " may use it: run padlink as " + permissions.owner +
           ", or have them hand it over: sudo chown " + user + " " + devicePath;
}

} // namespace

std::optional<PortPermissions> permissionsOf(const std::string& devicePath, bool hardware)
{
    struct stat node{};
    if (stat(devicePath.c_str(), &node) != 0)
        return std::nullopt;
    PortPermissions permissions{userName(node.st_uid), groupName(node.st_gid), modeText(node.st_mode),
                                access(devicePath.c_str(), R_OK | W_OK) == 0, ""};
    if (!permissions.userCanOpen)
        permissions.fix = permissionFix(devicePath, node, permissions, hardware);
    return permissions;
}

namespace {

// A terminal in exclusive mode that no process seen holds: a program that
// set it may have ended without clearing it (a monitor killed before it let
// go) while the far side kept the terminal. Only root's open passes the
// mode, and root's monitor clears it as it lets go.
std::string exclusiveModeText(const std::string& device, bool allProcessesSeen)
{
    const std::string clear = "only root may open it now; root clears the mode: sudo padlink monitor " + device +
                              " < /dev/null";
    if (allProcessesSeen)
        return "no process holds it: it was left in exclusive mode by a program that ended without clearing it; " +
               clear;
    return "it is in exclusive mode and no process of yours holds it: another user's program holds it, or one "
           "that ended left the mode set (" + unseenHolders + "); " + clear;
}

} // namespace

std::vector<std::string> serialPortNames(const std::string& root)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "sys/class/tty", error)) {
        const TtyDevice tty = readTtyDevice(entry.path().filename(), root);
        if (tty.hardware && !tty.emptySlot)
            names.push_back(tty.name);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

std::string explainOpenFailure(const std::string& device, int error, const std::string& root)
{
    std::string text = "cannot open " + printable(device) + ": " + std::strerror(error);
    const RunningServices services = RunningServices::find();
    std::vector<ServiceWarning> warnings;
    if (error == ENOENT || error == ENXIO || error == ENODEV) {
        std::vector<std::string> ports = serialPortNames(root);
        for (std::string& name : ports)
            name = "/dev/" + name;
        text += "\n  " + (ports.empty() ? std::string("no serial ports are present; is the adapter plugged in?")
                                        : "serial ports here: " + joined(ports));
        warnings = brlttyWarnings(services, root);
    } else {
        PortHolders holders;
        if (error == EACCES || error == EPERM) {
            const std::string name = ttyNameOf(device, root);
            const auto permissions =
                permissionsOf(device, !name.empty() && readTtyDevice(name, root).hardware);
            if (permissions)
                text += " (owner " + printable(permissions->owner) + ", group " + printable(permissions->group) + ", " +
                        permissions->mode + ")\n  " +
                        printable(permissions->fix.empty() ? "check the permissions of " + device : permissions->fix);
        } else if (error == EBUSY) {
            holders = holdersOf(device);
            text += "\n  " + (!holders.known.empty() ? "held by " + holdersText(holders.known) +
                                                             "; close it, or stop that program"
                                                    : exclusiveModeText(printable(device), holders.complete));
        }
        const bool heldByModemManager = std::any_of(holders.known.begin(), holders.known.end(),
                                                    [](const PortHolder& holder) { return holder.name == "ModemManager"; });
        const std::string name = ttyNameOf(device, root);
        TtyDevice port = name.empty() ? TtyDevice{} : readTtyDevice(name, root);
        port.path = printable(device); // only shown in the warnings
        warnings = modemManagerWarnings(port, services, root, heldByModemManager);
    }
    for (const ServiceWarning& warning : warnings)
        text += "\n  " + warning.what + "\n  fix: " + warning.fix;
    return text;
}

} // namespace padlinktool
