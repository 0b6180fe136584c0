// SPDX-License-Identifier: MIT
#pragma once
// The link belongs to the process that created its port. A process forked
// from that one (a daemon's worker) shares the port's open file, and with it
// the lock and the terminal's exclusive mode, but neither the reader thread
// nor the right to end the claim: whatever a thread of the parent held at
// the fork stays held for ever in the child. Internal to the library.

namespace padlinkdriver {

/// Makes this process the link's owner; called when the port is created.
void ownLinkInThisProcess();

/// Whether this process is a fork of the one whose link it is (at any depth).
bool inForkedChild();

/// The line a forked child's startPadLink prints on standard error.
void reportLinkOfAnotherProcess();

} // namespace padlinkdriver
