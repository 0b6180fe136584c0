// SPDX-License-Identifier: MIT
#pragma once
// Test support: a process holding a pseudo-terminal of a devpts instance of
// its own, as a container's or a chroot's programs hold theirs. It has the
// number, the device number and (in its own mount namespace) the path of one
// of ours, and is another device.

#include <fcntl.h>
#include <sched.h>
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

namespace testsupport {

class TwinPty {
public:
    /// Holds pseudo-terminal `index` of a new devpts instance mounted over
    /// /dev/pts in a private mount namespace, under the command name `name`.
    TwinPty(int index, const char* name)
    {
        const std::string slave = "/dev/pts/" + std::to_string(index);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the child of a threaded process.
            for (int fd = 3; fd < 1024; ++fd) // nothing of ours may be held through it
                if (fd != ready[1])
                    close(fd);
            prctl(PR_SET_NAME, name);
            const int error = holdInOwnInstance(index, slave.c_str());
            if (write(ready[1], &error, sizeof error) != sizeof error || error != 0)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        if (read(ready[0], &error_, sizeof error_) != sizeof error_)
            error_ = EPIPE;
        close(ready[0]);
    }
    ~TwinPty()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    TwinPty(const TwinPty&) = delete;
    TwinPty& operator=(const TwinPty&) = delete;

    /// 0 once it holds the pseudo-terminal, otherwise why it could not.
    int error() const { return error_; }
    /// Whether it could not for want of the right to mount (an unprivileged
    /// test, a container that forbids it).
    bool notPermitted() const { return error_ == EPERM || error_ == EACCES; }
    pid_t pid() const { return pid_; }

private:
    static int holdInOwnInstance(int index, const char* slave)
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0)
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

    pid_t pid_ = -1;
    int error_ = EPIPE;
};

} // namespace testsupport
