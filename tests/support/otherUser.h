// SPDX-License-Identifier: MIT
#pragma once
// Test support: another user's program opening a device, played by a child
// process of the test.
#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {

// Opens `path` for reading and writing in a child process run as the
// unprivileged user nobody (as this user when the test is not root).
// Returns 0 when it opened, otherwise the open's errno.
inline int openAsUnprivilegedUser(const std::string& path)
{
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    const pid_t child = fork();
    if (child == 0) {
        // Plain system calls: the child of a threaded process.
        if (geteuid() == 0 && (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, gid) != 0 ||
                               syscall(SYS_setuid, uid) != 0))
            _exit(255);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
