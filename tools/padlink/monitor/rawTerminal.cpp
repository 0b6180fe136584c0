// SPDX-License-Identifier: MIT
#include "monitor/rawTerminal.h"

#include <unistd.h>

#include <cerrno>

namespace padlinktool {

RawTerminal::RawTerminal(int fd, bool keepSignalKeys) : fd_(fd)
{
    if (tcgetattr(fd_, &saved_) != 0)
        return;
    termios raw = saved_;
    // No line editing, echo, signal keys, flow control keys or input
    // translation (a typed CR stays CR: the device decides what it means).
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    if (keepSignalKeys)
        raw.c_lflag |= ISIG;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_ = raw;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
}

void RawTerminal::reapply() const
{
    // In the background a change of settings would stop the process (SIGTTOU).
    if (active_ && tcgetpgrp(fd_) == getpgrp())
        tcsetattr(fd_, TCSANOW, &raw_);
}

RawTerminal::~RawTerminal()
{
    if (!active_)
        return;
    const int error = errno; // a destructor on an error path must not change what is reported
    // TCSANOW: a terminal whose output no one reads must not hold the exit.
    while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
    errno = error;
}

} // namespace padlinktool
