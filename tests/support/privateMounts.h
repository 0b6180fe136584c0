// SPDX-License-Identifier: MIT
#pragma once
// Test support: a mount namespace of the calling process's own, so that what a
// test mounts there never reaches the machine.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

namespace testsupport {

/// Moves the calling process into a mount namespace of its own in which
/// mounts over `mountPoint` (and below it) stay private. Returns 0 or errno.
///
/// Making "/" private covers everything at once, but inside a chroot "/" is
/// not a mount point and the kernel answers EINVAL; the mount point itself
/// (/dev, /dev/pts) is one there too, and making it private is enough.
inline int enterPrivateMounts(const char* mountPoint)
{
    if (unshare(CLONE_NEWNS) != 0)
        return errno;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return 0;
    if (errno == EINVAL && mount(nullptr, mountPoint, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return 0;
    return errno;
}

} // namespace testsupport
