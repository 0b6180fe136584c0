/*
 * Turns a failed open of a serial port into advice. explainOpenFailure picks by error number which
 * lookup to run: the ports sysfs lists when the device is absent, the node's owner, group and mode
 * when access is denied, or the processes found through /proc when it is busy. The lookups keep no
 * state between calls and mostly report trouble of their own as an empty or missing result, so the
 * message can fall back to simpler text.
 */
#include "portAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

std::string userName(uid_t uid)
{
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Shifting 0400 right walks the nine permission bits from the owner's read to the others' execute.
// A character device with mode 0660 gives "crw-rw----".
std::string modeText(mode_t mode)
{
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}


} // namespace

std::string holdersText(const std::vector<PortHolder>& holders)
{
    std::vector<std::string> items;
    for (const PortHolder& holder : holders)
        items.push_back(std::to_string(holder.pid) + " (" + holder.name + ")");
    return joined(items);
}

std::vector<PortHolder> holdersOf(const std::string& devicePath)
{
    std::vector<PortHolder> holders;
    std::error_code error;
    // The links under /proc point at the resolved path, so a name that is itself a link, such as
    // one in /dev/serial/by-id, has to be resolved before the comparison.
    const fs::path target = fs::canonical(devicePath, error);
    if (error)
        return holders;
    const std::string self = std::to_string(getpid());
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        std::error_code unreadable; // another user's process, or one that just ended
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code ignored;
            // A link that cannot be read gives an empty path, which does not match the target.
            if (fs::read_symlink(fd.path(), ignored) != target)
                continue;
            std::ifstream comm(process.path() / "comm");
            PortHolder holder{std::stoi(pid), ""};
            std::getline(comm, holder.name);
            holders.push_back(holder);
            // One entry per process, however many descriptors it has on the port.
            break;
        }
    }
    return holders;
}

std::optional<PortPermissions> permissionsOf(const std::string& devicePath)
{
    struct stat node{};
    if (stat(devicePath.c_str(), &node) != 0)
        return std::nullopt;
    PortPermissions permissions{userName(node.st_uid), groupName(node.st_gid), modeText(node.st_mode),
                                access(devicePath.c_str(), R_OK | W_OK) == 0, ""};
    if (!permissions.userCanOpen) {
        const std::string user = userName(geteuid());
        // Joining the group helps only if the group may both read and write: mode 0660 masks to
        // 060 and gets the usermod advice, while 0640 masks to 040 and sends the user to the
        // administrator.
        permissions.fix = (node.st_mode & 060) == 060
                              ? "join the group '" + permissions.group + "' and log in again: sudo usermod -aG " +
                                    permissions.group + " " + user
                              : "ask the administrator to give the group read and write access to " + devicePath;
    }
    return permissions;
}

std::vector<std::string> serialPortNames(const std::string& sysRoot)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(sysRoot) / "class" / "tty", error)) {
        std::ifstream type(entry.path() / "type");
        int uartType = -1;
        // Without a readable type file the extraction fails and the port is kept; only a type
        // actually read as 0 marks an empty slot.
        const bool emptySlot = (type >> uartType) && uartType == 0;
        if (fs::exists(entry.path() / "device") && !emptySlot)
            names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string explainOpenFailure(const std::string& device, int error, const std::string& sysRoot)
{
    const std::string head = "cannot open " + device + ": " + std::strerror(error);
    if (error == ENOENT || error == ENXIO || error == ENODEV) {
        std::vector<std::string> ports = serialPortNames(sysRoot);
        for (std::string& name : ports)
            name = "/dev/" + name;
        return head + "\n  " +
               (ports.empty() ? std::string("no serial ports are present; is the adapter plugged in?")
                              : "serial ports here: " + joined(ports));
    }
    if (error == EACCES || error == EPERM) {
        const auto permissions = permissionsOf(device);
        // The node's details can be out of reach too, and then only the plain error is left to
        // tell.
        if (!permissions)
            return head;
        // The fix is empty when the access check passes although the open was refused, hence the
        // general hint in its place.
        return head + " (owner " + permissions->owner + ", group " + permissions->group + ", " + permissions->mode +
               ")\n  " + (permissions->fix.empty() ? "check the permissions of " + device : permissions->fix);
    }
    if (error == EBUSY) {
        const std::vector<PortHolder> holders = holdersOf(device);
        return head + "\n  " +
               (holders.empty() ? std::string("another program holds it exclusively")
                                : "held by " + holdersText(holders) + "; close it, or stop that program");
    }
    return head;
}

} // namespace padlinktool
