// SPDX-License-Identifier: MIT
// Moving standard output aside in a program started with standard streams
// closed (a daemon's child, say): no standard number may stay free, or the
// next file opened (the serial port) would take it and receive the output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "stdoutAside.h"

namespace {

// Bit 1: a later open took a standard number; bit 2: a standard descriptor
// was closed while aside; bit 4: after it was put back.
int runWithClosed(const std::vector<int>& closed)
{
    const pid_t child = fork();
    if (child == 0) {
        for (int fd : closed)
            close(fd);
        int failures = 0;
        auto standardOpen = [] { return fcntl(0, F_GETFD) != -1 && fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1; };
        {
            const padlinkkit::StdoutAside aside;
            const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
            failures |= next > 2 ? 0 : 1;
            failures |= standardOpen() ? 0 : 2;
        }
        failures |= standardOpen() ? 0 : 4;
        _exit(failures);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(StdoutAside, ProgramStartedWithClosedStandardStreamsLeavesNoneFree)
{
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}, std::vector<int>{0}})
        EXPECT_EQ(runWithClosed(closed), 0) << "closed: " << closed.size() << " starting at " << closed.front();
}
