// SPDX-License-Identifier: MIT
// padlink's stops: the stop signals, taken first thing in main, before any
// thread starts, for every command (a signal that came waits there until a
// command takes it, or the program ends), and a closed standard output.
// SIGPIPE is ignored, so a reader that went away (`padlink ... | head -1`)
// ends a command as Ctrl-C does, with the port let go properly, instead of
// killing it mid-write.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/commands.h"
#include "stopSignals.h"

namespace padlinktool {
namespace {

padlinkkit::StopSignals& stopSignals()
{
    static padlinkkit::StopSignals signals;
    return signals;
}

// A copy of the standard output as the program got it: commands move
// descriptor 1 aside (Console), and its reader may still go away.
int& watchedOutput()
{
    static int fd = -1;
    return fd;
}

std::atomic<bool> outputGone{false};

// A pipe or socket whose reader went away reports an error or hang-up even
// when nothing is asked of it; so does a terminal that was hung up. Regular
// files and /dev/null report neither.
bool hungUp(short revents)
{
    return (revents & (POLLERR | POLLHUP)) != 0;
}

// Waits up to `waitMs` for a stop signal or a closed output.
bool stopWithin(int waitMs)
{
    if (stopSignals().signal() != 0 || outputGone)
        return true;
    pollfd watched[2] = {{stopSignals().fd(), POLLIN, 0}, {watchedOutput(), 0, 0}};
    int ready;
    while ((ready = poll(watched, 2, waitMs)) < 0 && errno == EINTR) {
    }
    if (ready > 0 && hungUp(watched[1].revents))
        outputGone = true;
    return stopSignals().arrived() || outputGone;
}

} // namespace

void takeStopSignals()
{
    stopSignals();
    signal(SIGPIPE, SIG_IGN); // a write to a closed pipe fails with EPIPE instead
    watchedOutput() = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

bool interrupted()
{
    return stopWithin(0);
}

bool interruptedWithin(int waitMs)
{
    return stopWithin(waitMs);
}

int interruptDescriptor()
{
    return stopSignals().fd();
}

void noteOutputClosed()
{
    outputGone = true;
}

bool outputClosed()
{
    return outputGone;
}

} // namespace padlinktool
