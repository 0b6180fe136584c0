// SPDX-License-Identifier: MIT
#pragma once
// Stop signals taken synchronously. A program that ends on SIGINT, SIGTERM,
// SIGHUP or SIGQUIT blocks them before it starts any thread, so that every
// thread inherits the mask, and reads them from a descriptor in its own loop:
// no handler runs.
// (ThreadSanitizer delays a signal meant for an asynchronous handler and now
// and then never runs the handler; a blocked signal waits in the kernel until
// the program takes it.)

#include <spawn.h>

namespace padlinkkit {

class StopSignals {
public:
    /// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread and
    /// opens a descriptor that is readable while one of them waits to be
    /// taken. Construct it before the program starts any thread: a thread
    /// started earlier keeps them unblocked, and a signal the kernel hands to
    /// it runs the default action. SIGHUP and SIGQUIT ignored when the
    /// program started (nohup) stay ignored. Makes sure descriptors 0 to 2 are open first
    /// (openStandardDescriptors). Throws std::system_error.
    StopSignals();
    /// Closes the descriptor. The signals stay blocked: a second Ctrl-C does
    /// not cut the clean stop short.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    /// Readable while a stop signal waits to be taken, for a poll set.
    int fd() const { return fd_; }

    /// Whether a stop signal came, waiting at most `waitMs` for one (0: only
    /// looks; -1: no limit). Once true it stays true. For one thread at a time.
    bool arrived(int waitMs = 0);

    /// The signal taken; 0 before one came.
    int signal() const { return taken_; }

private:
    int fd_ = -1;
    int taken_ = 0;
};

/// posix_spawn attributes that start the child with no signal blocked and
/// SIGPIPE's default action. A child inherits the mask of the thread that
/// starts it, and a program that took its stop signals (StopSignals) would
/// pass them on blocked; an ignored SIGPIPE would pass on too.
class SpawnWithoutBlockedSignals {
public:
    SpawnWithoutBlockedSignals();
    ~SpawnWithoutBlockedSignals();
    SpawnWithoutBlockedSignals(const SpawnWithoutBlockedSignals&) = delete;
    SpawnWithoutBlockedSignals& operator=(const SpawnWithoutBlockedSignals&) = delete;

    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace padlinkkit
