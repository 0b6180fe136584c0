#include "stdoutAside.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace padlinkkit {

StdoutAside::StdoutAside(const std::string& path)
{
    const int target = path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                    : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    moveTo(target);
    if (target >= 0)
        close(target);
}

StdoutAside::StdoutAside(int target)
{
    moveTo(target);
}

void StdoutAside::moveTo(int target)
{
    // Whatever was printed so far belongs to the original standard output.
    std::cout.flush();
    std::fflush(stdout);
    original_ = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 3), "w");
    if (target >= 0)
        dup2(target, 1);
}

StdoutAside::~StdoutAside()
{
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(original_);
    // Standard output back to where it was, for anything printed at exit.
    dup2(fileno(original_), 1);
    std::fclose(original_);
}

} // namespace padlinkkit
