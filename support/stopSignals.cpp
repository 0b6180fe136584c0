// SPDX-License-Identifier: MIT
#include "stopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "stdoutAside.h"

namespace padlinkkit {
namespace {

bool ignoredAtStart(int signal)
{
    struct sigaction action {};
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A blocked signal is queued even when ignored, so these two are taken
    // only when whoever started the program left them on: under nohup a
    // closed terminal must not end it, nor Ctrl-\ a job a shell started in
    // the background.
    if (!ignoredAtStart(SIGHUP))
        sigaddset(&set, SIGHUP); // the terminal closed
    if (!ignoredAtStart(SIGQUIT))
        sigaddset(&set, SIGQUIT); // Ctrl-\ on a cooked terminal
    return set;
}

} // namespace

StopSignals::StopSignals()
{
    openStandardDescriptors(); // the descriptor below must not take a standard stream's number
    const sigset_t set = stopSignalSet();
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr))
        throw std::system_error(error, std::generic_category(), "cannot block the stop signals");
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot take the stop signals");
}

StopSignals::~StopSignals()
{
    close(fd_);
}

bool StopSignals::arrived(int waitMs)
{
    if (taken_ != 0)
        return true;
    pollfd pending{fd_, POLLIN, 0};
    int ready;
    while ((ready = poll(&pending, 1, waitMs)) < 0 && errno == EINTR) {
    }
    signalfd_siginfo info{};
    if (ready > 0 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        taken_ = static_cast<int>(info.ssi_signo);
    return taken_ != 0;
}

SpawnWithoutBlockedSignals::SpawnWithoutBlockedSignals()
{
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    // padlink ignores SIGPIPE (a closed output ends it cleanly); an ignored
    // signal stays ignored across exec, so the child gets the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnWithoutBlockedSignals::~SpawnWithoutBlockedSignals()
{
    posix_spawnattr_destroy(&attributes_);
}

} // namespace padlinkkit
