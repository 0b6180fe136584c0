// SPDX-License-Identifier: MIT
#pragma once
// Test support: a process holding a pseudo-terminal of a devpts instance of
// its own, as a container's or a chroot's programs hold theirs. It has the
// number, the device number and (in its own mount namespace) the path of one
// of ours, and is another device.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "privateMounts.h"
#include "standIn.h"

namespace testsupport {

class TwinPty {
public:
    /// Holds pseudo-terminal `index` of a new devpts instance mounted over
    /// /dev/pts in a private mount namespace, under the command name `name`.
    TwinPty(int index, const char* name)
        : slave_("/dev/pts/" + std::to_string(index)),
          holder_(name, [index, slave = slave_.c_str()] { return holdInOwnInstance(index, slave); })
    {
    }

    /// 0 once it holds the pseudo-terminal, otherwise why it could not.
    int error() const { return holder_.error(); }
    /// Whether it could not for want of the right to mount (an unprivileged
    /// test, a container that forbids it).
    bool notPermitted() const { return error() == EPERM || error() == EACCES; }
    pid_t pid() const { return holder_.pid(); }

private:
    static int holdInOwnInstance(int index, const char* slave)
    {
        if (const int error = enterPrivateMounts("/dev/pts"))
            return error;
        if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0)
            return errno;
        int opened = -1;
        while (opened < index) { // the masters stay open: each keeps its number taken
            const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
            int unlock = 0;
            if (master < 0 || ioctl(master, TIOCGPTN, &opened) != 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0)
                return errno;
        }
        return open(slave, O_RDWR | O_NOCTTY) >= 0 ? 0 : errno;
    }

    std::string slave_; // made before the fork: the child may not allocate
    StandIn holder_;
};

} // namespace testsupport
