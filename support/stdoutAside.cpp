// SPDX-License-Identifier: MIT
#include "stdoutAside.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace padlinkkit {

void openStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        // open() takes the lowest free number: this one, as the lower ones are open.
        const int placeholder = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (placeholder != fd && placeholder > STDERR_FILENO)
            close(placeholder);
    }
}

StdoutAside::StdoutAside(const std::string& path)
{
    openStandardDescriptors();
    const int target = path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                    : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    moveTo(target);
    if (target > STDERR_FILENO)
        close(target);
}

StdoutAside::StdoutAside(int target)
{
    openStandardDescriptors();
    moveTo(target);
}

void StdoutAside::moveTo(int target)
{
    // Whatever was printed so far belongs to the original standard output.
    std::cout.flush();
    std::fflush(stdout);
    original_ = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1), "w");
    if (target >= 0)
        dup2(target, STDOUT_FILENO);
}

StdoutAside::~StdoutAside()
{
    std::cout.flush();
    std::fflush(stdout);
    if (original_ == nullptr)
        return;
    std::fflush(original_);
    // Standard output back to where it was, for anything printed at exit.
    dup2(fileno(original_), STDOUT_FILENO);
    std::fclose(original_);
}

} // namespace padlinkkit
