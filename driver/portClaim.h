// SPDX-License-Identifier: MIT
#pragma once
// Keeping the link's port to itself, and naming who holds a port the link
// could not take. Internal to the library.

#include "heldMessages.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace padlinkclaim {

/// A process seen holding a device open.
struct Holder {
    std::string pid;
    std::string command; ///< its name, printable (\xNN escapes)
};

/// Who holds a device open, as one look through /proc found them. A look
/// reads every descriptor of every process this user can see, so the link
/// makes one per outage and reuses it.
struct HolderLook {
    bool made = false;      ///< the look ran to its end for the device below
    struct stat device{};   ///< the device looked for
    std::string node;       ///< its node's name, links resolved
    std::vector<Holder> holders;
    std::chrono::steady_clock::time_point checked{}; ///< when the holders were last seen holding it
};

/// Looks through /proc for the processes other than this one that hold the
/// device at `path` open, as far as this user can see them (/proc/PID/fd of
/// other users' processes is unreadable). It never blocks on another
/// program's files: it reads the names of their descriptors (readlink) and
/// looks closer (stat) only at those named as the device or as a node under
/// /dev, never at a file that may sit on a network or FUSE mount. Stops
/// early, with `made` false, once `keepLooking` returns false (checked per
/// process). Never call it under the port's lock.
HolderLook lookUpHolders(const std::string& path, bool (*keepLooking)());

/// Whether `look` was made, and for the device that stands at `path` now.
bool madeFor(const HolderLook& look, const std::string& path);

/// Keeps of `look` the holders that still hold its device, reading only
/// their own descriptors; when none is left the look is void (`made` false)
/// and a new one has to be made.
void keepHoldersStillHolding(HolderLook& look);

/// "PID 812 (ModemManager), PID 903 (screen)", eight at most and then
/// "and N more". Empty when the look found no holder.
std::string describeHolders(const HolderLook& look);

/// What claimPort knows about the holders of the device it claims.
struct ClaimKnowledge {
    const HolderLook* holders = nullptr; ///< a look made for this outage, or null
    bool lookWanted = false;             ///< set by claimPort: it needed a look it had not
    bool lookUsed = false;               ///< set by claimPort: the look decided the claim
};

/// Takes flock(LOCK_EX|LOCK_NB) on `fd`, the device opened at `path`, and
/// then sets the terminal's exclusive mode (TIOCEXCL: later opens fail with
/// EBUSY, except for root). Returns false with errno EBUSY, having set
/// nothing, when another open file holds the lock, or when another process
/// holds the device and has set the exclusive mode (root's open passes it).
/// An exclusive mode that no other process holds, left by a program that
/// ended, is taken over with a line on standard error in `messages`. Only a
/// set exclusive mode on a pseudo-terminal asks who holds the device: the
/// answer comes from `known.holders`, a look made beforehand without the
/// port's lock; without one the port is refused for now (EBUSY) and
/// `known.lookWanted` set, so that the caller looks and tries again. A
/// pseudo-terminal, and a node that is not a terminal, keep only the lock; a
/// left-over exclusive mode of a pseudo-terminal is cleared.
bool claimPort(int fd, const std::string& path, ClaimKnowledge& known, padlinkmessages::HeldMessages& messages);

/// Clears the terminal's exclusive mode (TIOCNXCL). Errors are ignored: the
/// node may not be a terminal, or may be hung up already.
void releaseExclusiveMode(int fd);

/// Clears the exclusive mode and gives up the lock of a port whose descriptor
/// stays open (the library unloaded): a link in the library loaded again, in
/// this same process, must be able to take the device. Errors are ignored.
void releaseClaim(int fd);

} // namespace padlinkclaim
