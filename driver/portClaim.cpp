// SPDX-License-Identifier: MIT
#include "portClaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace padlinkclaim {

bool claimPort(int fd)
{
    // The lock first: a refused port is closed again by the caller, and must
    // then be left exactly as it was found.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        errno = EBUSY;
        return false;
    }
    ioctl(fd, TIOCEXCL);
    return true;
}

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

// Whether `node` (what an open descriptor refers to) is the device `device`.
bool sameDevice(const struct stat& node, const struct stat& device)
{
    if (S_ISCHR(device.st_mode))
        return S_ISCHR(node.st_mode) && node.st_rdev == device.st_rdev;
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

} // namespace

std::string describeHolders(const std::string& path)
{
    struct stat device{};
    Directory processes(opendir("/proc"), closedir);
    if (stat(path.c_str(), &device) != 0 || !processes)
        return "";
    std::string holders;
    int found = 0;
    while (const dirent* entry = readdir(processes.get())) {
        if (!isProcessId(entry->d_name))
            continue;
        const std::string processDir = std::string("/proc/") + entry->d_name;
        if (!holdsDevice(processDir, device))
            continue;
        if (++found > kHoldersNamed)
            continue; // counted, not named
        holders += (holders.empty() ? "PID " : ", PID ") + std::string(entry->d_name) + " (" +
                   commandName(processDir) + ")";
    }
    if (found > kHoldersNamed)
        holders += " and " + std::to_string(found - kHoldersNamed) + " more";
    return holders;
}

} // namespace padlinkclaim
