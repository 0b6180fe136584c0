// SPDX-License-Identifier: MIT
#include "portClaim.h"
#include "printablePath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace padlinkclaim {

void releaseExclusiveMode(int fd)
{
    ioctl(fd, TIOCNXCL);
}

void releaseClaim(int fd)
{
    releaseExclusiveMode(fd);
    flock(fd, LOCK_UN);
}

namespace {

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

constexpr int kHoldersNamed = 8;

bool isProcessId(const char* name)
{
    if (*name == '\0')
        return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// Pseudo-terminal slaves (Unix98 majors 136-143) are numbered per devpts
// instance: a chroot's or a container's own instance has a /dev/pts/3 of its
// own, with the same device number as ours.
bool isPseudoTerminalSlave(dev_t device)
{
    return major(device) >= 136 && major(device) <= 143;
}

// Whether `node` (what an open descriptor refers to) is the device `device`.
// A character device is the same wherever its node is (a by-id link, a
// bind-mounted /dev); a pseudo-terminal only within its devpts instance.
bool sameDevice(const struct stat& node, const struct stat& device)
{
    if (S_ISCHR(device.st_mode))
        return S_ISCHR(node.st_mode) && node.st_rdev == device.st_rdev &&
               (!isPseudoTerminalSlave(device.st_rdev) || node.st_dev == device.st_dev);
    return node.st_dev == device.st_dev && node.st_ino == device.st_ino;
}

// The names under which a descriptor may refer to the device: `canonical`
// (its node, links resolved), that node seen from another root (a chroot's
// bound /dev), or any node under /dev (a second node of the same device).
// Only such a descriptor is looked at closer: a stat of any other file (one
// on a network or FUSE mount whose server stopped answering) could block.
bool mayBeTheDevice(const std::string& target, const std::string& canonical)
{
    if (target == canonical || target.compare(0, 5, "/dev/") == 0)
        return true;
    return canonical.compare(0, 5, "/dev/") == 0 && target.size() > canonical.size() &&
           target.compare(target.size() - canonical.size(), canonical.size(), canonical) == 0;
}

// Whether the process in `processDir` holds `device` open, judged by the
// names of its descriptors first (readlink asks no file system).
bool holdsDevice(const std::string& processDir, const struct stat& device, const std::string& canonical)
{
    const std::string fdDir = processDir + "/fd/";
    Directory fds(opendir(fdDir.c_str()), closedir);
    if (!fds)
        return false; // another user's process, or one that just ended
    std::string link;
    char target[PATH_MAX];
    while (const dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] == '.')
            continue;
        link.assign(fdDir).append(entry->d_name);
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target)
            continue;
        struct stat node{};
        if (mayBeTheDevice(std::string(target, static_cast<size_t>(length)), canonical) &&
            stat(link.c_str(), &node) == 0 && sameDevice(node, device))
            return true;
    }
    return false;
}

// A process names itself: nothing it chose may reach a terminal unescaped.
std::string printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string commandName(const std::string& processDir)
{
    char name[64] = {};
    const int fd = open((processDir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    const ssize_t length = read(fd, name, sizeof name - 1);
    close(fd);
    std::string text(name, length > 0 ? static_cast<size_t>(length) : 0);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return printable(text);
}

// The device at `path` and its node's name, links resolved.
bool deviceAt(const std::string& path, struct stat& device, std::string& canonical)
{
    char resolved[PATH_MAX];
    if (stat(path.c_str(), &device) != 0 || realpath(path.c_str(), resolved) == nullptr)
        return false;
    canonical = resolved;
    return true;
}

// Whether the holder's process still runs, judged cheaply: its folder in
// /proc and its name (a new process that got the number may differ there;
// one that does not is checked by its descriptors all the same).
bool sameProcessStillThere(const Holder& holder, const std::string& processDir)
{
    struct stat process{};
    return stat(processDir.c_str(), &process) == 0 && commandName(processDir) == holder.command;
}

// Whether `fd` is a pseudo-terminal's terminal side. Only there can a
// terminal's exclusive mode outlive every holder: it lives on while its far
// side is open. Other terminals (USB adapters, UARTs) drop the mode at their
// last close, so one found exclusive has a holder, even one this process
// cannot see.
bool onPseudoTerminal(int fd)
{
    struct stat device{};
    return fstat(fd, &device) == 0 && S_ISCHR(device.st_mode) && isPseudoTerminalSlave(device.st_rdev);
}

// Whether another program set the terminal's exclusive mode (TIOCGEXCL,
// Linux 3.8): root's open passes it, so only asking tells.
bool exclusiveModeSet(int fd)
{
    int set = 0;
    return ioctl(fd, TIOCGEXCL, &set) == 0 && set != 0;
}

} // namespace

bool claimPort(int fd, const std::string& path, ClaimKnowledge& known, padlinkmessages::HeldMessages& messages)
{
    // The lock first: a refused port is closed again by the caller, and must
    // then be left exactly as it was found.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        errno = EBUSY;
        return false;
    }
    // Asked before the link sets the exclusive mode itself. A holder's
    // exclusive mode refuses the link as it refuses everyone else; without a
    // holder on a pseudo-terminal it is left over (the terminal keeps it while
    // its far side is open) and would lock out everyone but root for good.
    // Who holds it is looked up without the port's lock (lookUpHolders), so
    // the claim only reads a look made before.
    const bool pseudoTerminal = onPseudoTerminal(fd);
    if (exclusiveModeSet(fd)) {
        if (!pseudoTerminal) {
            errno = EBUSY; // the caller's close gives the lock back
            return false;
        }
        struct stat device{};
        const HolderLook* look = known.holders;
        if (look == nullptr || !look->made || fstat(fd, &device) != 0 || !sameDevice(device, look->device)) {
            known.lookWanted = true;
            errno = EBUSY;
            return false;
        }
        known.lookUsed = true;
        if (!look->holders.empty()) {
            errno = EBUSY;
            return false;
        }
        // Asked again: a holder that let go properly cleared the mode before
        // it closed, maybe while this process was looking for it.
        if (exclusiveModeSet(fd))
            messages.toError("padLink: " + padlinkmessages::printablePath(path) + " was left in exclusive mode by a program that has ended; taking it\n");
    }
    // A pseudo-terminal is kept by the lock alone: its exclusive mode would
    // outlive a host that ends without clearing it (killed) or whose
    // descriptor was hung up (which no ioctl reaches any more), and refuse
    // every next host but root's while the far side plays on. A mode left
    // over is cleared, so that it refuses nobody after this link either.
    ioctl(fd, pseudoTerminal ? TIOCNXCL : TIOCEXCL);
    return true;
}

HolderLook lookUpHolders(const std::string& path, bool (*keepLooking)())
{
    HolderLook look;
    Directory processes(opendir("/proc"), closedir);
    if (!deviceAt(path, look.device, look.node) || !processes)
        return look;
    // This process is left out: it may hold the device itself (a descriptor
    // being checked, a host's own).
    const std::string self = std::to_string(getpid());
    while (const dirent* entry = readdir(processes.get())) {
        if (!keepLooking())
            return look;
        if (!isProcessId(entry->d_name) || entry->d_name == self)
            continue;
        const std::string processDir = std::string("/proc/") + entry->d_name;
        if (holdsDevice(processDir, look.device, look.node))
            look.holders.push_back(Holder{entry->d_name, commandName(processDir)});
    }
    look.made = true;
    look.checked = std::chrono::steady_clock::now();
    return look;
}

bool madeFor(const HolderLook& look, const std::string& path)
{
    struct stat device{};
    return look.made && stat(path.c_str(), &device) == 0 && sameDevice(device, look.device);
}

void keepHoldersStillHolding(HolderLook& look)
{
    std::vector<Holder> still;
    for (const Holder& holder : look.holders) {
        const std::string processDir = "/proc/" + holder.pid;
        if (sameProcessStillThere(holder, processDir) && holdsDevice(processDir, look.device, look.node))
            still.push_back(holder);
    }
    look.holders = std::move(still);
    look.made = !look.holders.empty();
    look.checked = std::chrono::steady_clock::now();
}

std::string describeHolders(const HolderLook& look)
{
    std::string holders;
    int named = 0;
    for (const Holder& holder : look.holders) {
        if (++named > kHoldersNamed) // the rest are counted, not named
            break;
        holders += (holders.empty() ? "PID " : ", PID ") + holder.pid + " (" + holder.command + ")";
    }
    if (look.holders.size() > static_cast<size_t>(kHoldersNamed))
        holders += " and " + std::to_string(look.holders.size() - kHoldersNamed) + " more";
    return holders;
}

} // namespace padlinkclaim
