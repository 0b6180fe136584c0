// SPDX-License-Identifier: MIT
#include "common/foundLineSettings.h"

#include <unistd.h>

#include <cerrno>

namespace padlinktool {

bool FoundLineSettings::read(int fd)
{
    read_ = tcgetattr(fd, &found_) == 0;
    return read_;
}

void FoundLineSettings::keep(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        close(fd_);
    fd_ = fd;
}

void FoundLineSettings::release(bool restore)
{
    if (fd_ < 0)
        return;
    // TCSANOW: output the far side does not read must not hold the exit.
    // A device that went away fails here (EIO), and is left alone.
    while (restore && read_ && tcsetattr(fd_, TCSANOW, &found_) != 0 && errno == EINTR) {
    }
    close(fd_);
    fd_ = -1;
    read_ = false;
}

} // namespace padlinktool
