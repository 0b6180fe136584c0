// SPDX-License-Identifier: MIT
#include "rawPty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace padlinkkit {
namespace {

// Opens a pseudo-terminal pair in a fixed order: the master is created, granted and unlocked, and
// only then is the terminal side opened and set raw. Any failure in opening closes the master and
// ends in an exception whose text comes from errno.
[[noreturn]] void fail(const char* step)
{
    throw std::runtime_error(std::string("cannot open a pseudo-terminal (") + step + "): " + std::strerror(errno));
}

// The terminal side, opened close-on-exec from the start: a process that
// another thread forks and executes meanwhile must not inherit it.
int openTerminalSide(int master, const std::string& path)
{
#ifdef TIOCGPTPEER
    const int slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // EINVAL or ENOTTY means the kernel lacks this request, so the path is tried instead; other
    // errors are final.
    if (slave >= 0 || (errno != EINVAL && errno != ENOTTY))
        return slave;
#endif
    return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

} // namespace

RawPty openRawPty()
{
    RawPty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0)
        fail("posix_openpt");
    char name[256] = {};
    if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 || ptsname_r(pty.master, name, sizeof name) != 0) {
        // close may overwrite errno, which fail still has to report.
        const int error = errno;
        ::close(pty.master);
        errno = error;
        fail("unlockpt");
    }
    pty.path = name;
    pty.slave = openTerminalSide(pty.master, pty.path);
    if (pty.slave < 0) {
        const int error = errno;
        ::close(pty.master);
        errno = error;
        fail(pty.path.c_str());
    }
    termios raw{};
    tcgetattr(pty.slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(pty.slave, TCSANOW, &raw);
    return pty;
}

} // namespace padlinkkit
