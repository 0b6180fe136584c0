// SPDX-License-Identifier: MIT
#pragma once
// The link's events on their way to the host's event callback: queued in the
// order they happen, and delivered without any of the link's locks held, by
// one thread at a time. Internal to the library.

#include <string>
#include <vector>

#include "ownDevice.h"
#include "padLink/linkEvents.h"

namespace padlinkdriver {

/// Whether a host wants events: nothing is queued otherwise.
bool linkEventsWanted();

/// Queues events behind those queued before. Called while printingMutex is
/// held, so that events keep the order of the batches they came in.
void queueLinkEvents(std::vector<LinkEvent> events);

/// Hands the queued events to the host's callback, in order, unless another
/// thread is doing so already (it then hands over these too). Called with
/// none of the link's locks held.
void deliverLinkEvents();

/// While one lives on a thread, that thread delivers no events; the last
/// one to end delivers them. For an entry point that makes events while it
/// holds a lock that the calls of the event callback would need (the
/// lifecycle's, in startPadLink).
class EventsHeldBack {
public:
    EventsHeldBack();
    ~EventsHeldBack();
    EventsHeldBack(const EventsHeldBack&) = delete;
    EventsHeldBack& operator=(const EventsHeldBack&) = delete;
};

/// From the process's end (the exit handler) on, no event is delivered and
/// a host's message sink gets no message: the host's objects they use may
/// be gone.
void endLinkEvents();

/// In a forked child, on its only thread: the event locks as fresh ones (a
/// parent's thread may have held them at the fork). The queue stays as it
/// was: a child makes no events, since it runs no link.
void renewLinkEventLocksInChild();

/// Why the link waits for its device.
enum class WaitReason : unsigned { absent = 1, held = 2, notOwnDevice = 4 };

/// Adds `event`, a waiting event, to heldMessages, with `warning` (a line
/// for standard error, maybe empty) as its message: once per outage for each
/// reason, the event and its warning; afterwards nothing, since a wait that
/// goes on is no new event. Called with portStateMutex held.
void addWaitingEvent(WaitReason reason, LinkEvent event, const std::string& warning);

/// A waiting event, with its warning, for what the link says of a node it
/// leaves unopened. Called with portStateMutex held.
void addWaitingEventFor(const Notice& notice);

/// After an open of the closed port that failed for another reason than a
/// holder or a notice: a waiting event for a device that is absent (not
/// `present`) or does not open (`error`). Called with portStateMutex held.
void addWaitingEventForOpen(const std::string& path, bool present, int error);

/// Whether the warnings that events carry go with their events alone
/// (setLinkEventMessagesOnlyInEvents, while a host wants events).
bool carriedWarningsOnlyInEvents();

/// A message of the library as an event's detail: without "padLink: " in
/// front and without its line end.
std::string detailOf(const std::string& message);

} // namespace padlinkdriver
