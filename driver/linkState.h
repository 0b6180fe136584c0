// SPDX-License-Identifier: MIT
#pragma once
// The link's module-level state beyond what the interface exports, shared by
// the entry points (padLinkDriver.cpp), the port (linkPort.cpp) and the
// reader (linkReader.cpp). All of it, the exported objects too, is defined in
// linkState.cpp, in the order the library builds it at load; that unit's last
// object stops the reader at unload, before anything the reader uses is
// destroyed. Internal to the library.

#include <condition_variable>
#include <mutex>
#include <string>

#include "heldMessages.h"
#include "outage.h"

namespace padlinkdriver {

// The reader thread's lifecycle, guarded by lifecycleMutex. `readerFinished`:
// the reader left its loop (after a stop issued from inside the callback, the
// thread is reaped by the next start or stop); taken under the lock, so that
// a start setting the run flag again either keeps the reader going or finds
// it finished. `readerBeingJoined`: a stop waits for the reader; the thread
// stays registered until it is joined, and a start on another thread waits
// for the join instead of running a second reader beside the old one.
extern std::mutex lifecycleMutex;
extern std::condition_variable readerJoined;
extern bool readerFinished;
extern bool readerBeingJoined;
extern thread_local bool onReaderThread;

// Guards the callback slot against the reader. Recursive so that a callback
// may register or unregister from the reader thread; the reader calls its own
// copy, so replacing the slot never destroys the callable that is running.
extern std::recursive_mutex callbackSlotMutex;
extern unsigned callbackGeneration; // bumped on every change of the slot

// Guards the port's descriptor and open state: sends and reads use the port
// under it, and the link closes a lost port and reopens it under it, so a
// send can never reach another file that reuses a closed descriptor number.
// It also guards the three objects below.
extern std::mutex portStateMutex;
// The path the port was last opened on, or tried: for messages, and to tell
// a device newly named from the same one tried again.
extern std::string portDeviceName;
// What the link says about its port, in the order of the changes it reports.
// Added under portStateMutex and printed by printHeldMessages once that lock
// is released: a host whose output is a full pipe (its log reader stalled)
// then blocks only the thread that prints, never the port.
extern padlinkmessages::HeldMessages heldMessages;
extern Outage outage;
// Held while a batch of messages is printed, so that batches leave in the
// order they were added. Taken before portStateMutex, never while holding it.
// Recursive: a host's stream buffer may send through the link while a batch
// passes through it, and a send that finds the device gone prints its own.
extern std::recursive_mutex printingMutex;

// Guards m_serialName: the host may rename the device while the reader waits.
extern std::mutex serialNameMutex;

// Wakes the reader from its rest while the port is away: a stop ends the rest
// at once, and a device newly named is tried without waiting.
extern std::mutex restMutex;
extern std::condition_variable restEnded;
extern bool wakeRequested; // guarded by restMutex

} // namespace padlinkdriver
