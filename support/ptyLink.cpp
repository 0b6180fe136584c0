// SPDX-License-Identifier: MIT
#include "ptyLink.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace padlinkkit {

namespace {

// Where the link at `path` points: "" when it is no link.
std::string linkTarget(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 && static_cast<size_t>(length) < sizeof target ? std::string(target, static_cast<size_t>(length))
                                                                      : "";
}

bool isPtyLink(const std::string& path)
{
    return linkTarget(path).rfind("/dev/pts/", 0) == 0;
}

} // namespace

std::string ptyLinkRefusal(const std::string& path)
{
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT && linkTarget(path).empty())
        return ""; // nothing there (a dangling link is caught below)
    if (isPtyLink(path))
        return "";
    return path + " is there and is not a link to a pseudo-terminal: only such a link is replaced";
}

bool pointPtyLink(const std::string& path, const std::string& target)
{
    // Staged under a name of this process's own: nothing of anybody else's
    // is removed on the way, and rename() swaps the link in at once.
    const std::string staged = path + ".padlink-" + std::to_string(getpid());
    if (isPtyLink(staged))
        unlink(staged.c_str());
    if (symlink(target.c_str(), staged.c_str()) != 0)
        return false;
    if (!ptyLinkRefusal(path).empty() || rename(staged.c_str(), path.c_str()) != 0) {
        unlink(staged.c_str());
        return false;
    }
    return true;
}

void removePtyLink(const std::string& path)
{
    if (isPtyLink(path))
        unlink(path.c_str());
}

} // namespace padlinkkit
