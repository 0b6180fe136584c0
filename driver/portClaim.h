// SPDX-License-Identifier: MIT
#pragma once
// Keeping the link's port to itself, and naming who holds a port the link
// could not take. Internal to the library.

#include "heldMessages.h"

#include <string>

namespace padlinkclaim {

/// Takes flock(LOCK_EX|LOCK_NB) on `fd`, the device opened at `path`, and
/// then sets the terminal's exclusive mode (TIOCEXCL: later opens fail with
/// EBUSY, except for root). Returns false with errno EBUSY, having set
/// nothing, when another open file holds the lock, or when another process
/// holds the device and has set the exclusive mode (root's open passes it).
/// An exclusive mode that no other process holds, left by a program that
/// ended, is taken over with a line on standard error in `messages`. Only
/// a set exclusive mode costs a look through /proc. A pseudo-terminal, and
/// a node that is not a terminal, keep only the lock; a left-over exclusive
/// mode of a pseudo-terminal is cleared.
bool claimPort(int fd, const std::string& path, padlinkmessages::HeldMessages& messages);

/// Clears the terminal's exclusive mode (TIOCNXCL). Errors are ignored: the
/// node may not be a terminal, or may be hung up already.
void releaseExclusiveMode(int fd);

/// Clears the exclusive mode and gives up the lock of a port whose descriptor
/// stays open (the library unloaded): a link in the library loaded again, in
/// this same process, must be able to take the device. Errors are ignored.
void releaseClaim(int fd);

/// The processes other than this one that hold the device at `path` open,
/// as far as this user can see them (/proc/PID/fd of other users' processes
/// is unreadable): "PID 812 (ModemManager), PID 903 (screen)". Names come
/// from the processes themselves, so bytes outside printable ASCII are
/// escaped (\xNN). Empty when no holder is visible.
std::string describeHolders(const std::string& path);

} // namespace padlinkclaim
