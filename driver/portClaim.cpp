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
#include <cstdio>
#include <memory>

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

bool holdsDevice(const std::string& processDir, const struct stat& device)
{
    const std::string fdDir = processDir + "/fd";
    Directory fds(opendir(fdDir.c_str()), closedir);
    if (!fds)
        return false; // another user's process, or one that just ended
    while (const dirent* entry = readdir(fds.get())) {
        struct stat node{};
        if (entry->d_name[0] != '.' && stat((fdDir + "/" + entry->d_name).c_str(), &node) == 0 &&
            sameDevice(node, device))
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

// Calls visit(pid, processDir) for each process but this one that holds
// `device` open, until it returns false. This process is left out: it may
// hold the device itself (a descriptor being checked, a host's own).
template <typename Visit>
void visitHolders(const struct stat& device, Visit visit)
{
    Directory processes(opendir("/proc"), closedir);
    if (!processes)
        return;
    const std::string self = std::to_string(getpid());
    while (const dirent* entry = readdir(processes.get())) {
        if (!isProcessId(entry->d_name) || entry->d_name == self)
            continue;
        const std::string processDir = std::string("/proc/") + entry->d_name;
        if (holdsDevice(processDir, device) && !visit(entry->d_name, processDir))
            return;
    }
}

bool heldByAnotherProcess(int fd)
{
    struct stat device{};
    if (fstat(fd, &device) != 0)
        return false;
    bool held = false;
    visitHolders(device, [&](const char*, const std::string&) {
        held = true;
        return false; // one is enough
    });
    return held;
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

bool claimPort(int fd, const std::string& path, padlinkmessages::HeldMessages& messages)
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
    const bool pseudoTerminal = onPseudoTerminal(fd);
    if (exclusiveModeSet(fd)) {
        if (!pseudoTerminal || heldByAnotherProcess(fd)) {
            errno = EBUSY; // the caller's close gives the lock back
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

std::string describeHolders(const std::string& path)
{
    struct stat device{};
    if (stat(path.c_str(), &device) != 0)
        return "";
    std::string holders;
    int found = 0;
    visitHolders(device, [&](const char* pid, const std::string& processDir) {
        if (++found <= kHoldersNamed) // the rest are counted, not named
            holders += (holders.empty() ? "PID " : ", PID ") + std::string(pid) + " (" + commandName(processDir) + ")";
        return true;
    });
    if (found > kHoldersNamed)
        holders += " and " + std::to_string(found - kHoldersNamed) + " more";
    return holders;
}

} // namespace padlinkclaim
