// SPDX-License-Identifier: MIT
#pragma once
// The reader thread (readSerialDataLoop is its body): what the entry points
// need to start, reap and wake it. Internal to the library; the state it uses
// is in linkState.h.

#include <thread>

namespace padlinkdriver {

/// Starts a reader thread, named "padLink-reader", into m_serialReadThread.
/// Called with lifecycleMutex held.
void launchReader();

/// Has the process's exit (or the library's unload) stop the reader before the
/// host's global objects constructed so far are destroyed: an exit handler,
/// registered once, on the first start. Called with lifecycleMutex held.
void stopReaderAtExit();

/// Joins and frees a reader thread; nothing for null.
void joinAndFree(std::thread* reader);

/// Ends the reader's rest while its device is away (a stop), at once or, if
/// it is not resting, at its next rest.
void wakeReader();

/// A link waiting for its device tries the next one at once: a device newly
/// named is a new device, not a further try of the outage's.
void lookForTheDeviceNow();

} // namespace padlinkdriver
