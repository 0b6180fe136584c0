// SPDX-License-Identifier: MIT
#pragma once
// Test support: another program, played by a child process under a name of
// its choosing. `take` does what the program does (0 when that worked,
// otherwise an errno) and `letGo` what it does before it ends, when the test
// says so or the stand-in goes. Both run in the child of a threaded process:
// plain system calls only, nothing that allocates.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

namespace testsupport {

class StandIn {
public:
    StandIn(const char* name, const std::function<int()>& take, const std::function<void()>& letGo = [] {})
    {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            // Nothing of the test's may be held through the stand-in.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != release[0])
                    close(fd);
            prctl(PR_SET_NAME, name);
            const int error = take();
            char ignored = 0;
            if (write(ready[1], &error, sizeof error) != sizeof error || read(release[0], &ignored, 1) < 0)
                _exit(1);
            letGo();
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        if (read(ready[0], &error_, sizeof error_) != sizeof error_)
            error_ = EPIPE;
        close(ready[0]);
        release_ = release[1];
    }
    ~StandIn() { letGo(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    /// 0 when the child did what it was asked to, otherwise the errno.
    int error() const { return error_; }
    pid_t pid() const { return pid_; }
    /// Lets the child do its `letGo` and end, and waits for it.
    void letGo()
    {
        if (release_ < 0)
            return;
        close(release_);
        release_ = -1;
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int error_ = EPIPE;
};

} // namespace testsupport
