// SPDX-License-Identifier: MIT
// The link's events (linkEvents.h) and the entry points that register the
// host's event callback.
#include "linkEvents.h"

#include "libraryOutput.h"
#include "messageSink.h"
#include "linkState.h"
#include "printablePath.h"

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace padlinkdriver {

namespace {

std::atomic<bool> eventsWanted{false};
thread_local int heldBack = 0; // EventsHeldBack alive on this thread
std::atomic<bool> eventsEnded{false};
std::atomic<bool> warningsOnlyInEvents{false}; // setLinkEventMessagesOnlyInEvents

// The queue, and whether a thread is delivering from it now (guarded by
// queueMutex). A thread that finds another delivering leaves its events to
// it rather than wait: the other may be inside the host's callback, calling
// stopPadLink, which waits for this very thread.
std::mutex queueMutex;
std::deque<LinkEvent> pending;
bool delivering = false;

// The host's callback, guarded by eventSlotMutex, which is not held while it
// runs: the call may wait for the reader (stopPadLink), whose callbacks may
// replace it meanwhile. A host thread that replaces it waits for a call in
// progress on another thread (callEnded); the reader does not, and the
// calling thread does not wait for itself.
std::mutex eventSlotMutex;
std::condition_variable callEnded;
LinkEventHandler eventSlot;
unsigned eventSlotGeneration = 0;
bool calling = false;              // a call of the callback is in progress
std::thread::id callingThread;     // on this thread
unsigned long callsStarted = 0;    // counts the calls, to tell one from the next

// The callable taken out of the slot for one call, put back afterwards
// unless the slot was changed meanwhile (then destroyed here, once its call
// returned, before a host thread that replaced it is let go), as the
// receive callback is.
class BorrowedHandler {
public:
    BorrowedHandler()
    {
        std::lock_guard<std::mutex> lock(eventSlotMutex);
        generation_ = eventSlotGeneration;
        handler_ = std::move(eventSlot);
        eventSlot = nullptr; // a moved-from function is only valid, not empty
        if (handler_) {
            calling = true;
            callingThread = std::this_thread::get_id();
            ++callsStarted;
        }
    }
    ~BorrowedHandler()
    {
        if (!handler_)
            return;
        LinkEventHandler replaced;
        {
            std::lock_guard<std::mutex> lock(eventSlotMutex);
            if (eventSlotGeneration == generation_)
                eventSlot = std::move(handler_);
            else
                replaced = std::move(handler_);
        }
        replaced = nullptr; // the host's code, destroyed without the lock
        std::lock_guard<std::mutex> lock(eventSlotMutex);
        calling = false;
        callEnded.notify_all();
    }
    BorrowedHandler(const BorrowedHandler&) = delete;
    BorrowedHandler& operator=(const BorrowedHandler&) = delete;
    explicit operator bool() const { return static_cast<bool>(handler_); }
    void operator()(const LinkEvent& event) const { handler_(event); }

private:
    unsigned generation_ = 0;
    LinkEventHandler handler_;
};

void callHandler(const LinkEvent& event)
{
    BorrowedHandler handler;
    if (!handler)
        return;
    try {
        handler(event);
    } catch (const std::exception& error) {
        padlinkmessages::printWhole(LinkMessageLevel::error, std::cerr,
                                    "padLink: event callback threw (" + padlinkmessages::printablePath(error.what()) +
                                        "); event dropped\n");
    } catch (...) {
        if (!std::current_exception())
            throw; // a thread's end (pthread_exit) unwinds on
        padlinkmessages::printWhole(LinkMessageLevel::error, std::cerr, "padLink: event callback threw; event dropped\n");
    }
}

// This thread's turn at delivering. It ends, under the queue's lock, when
// the queue is found empty, so that an event queued meanwhile is never left
// behind; or when the callback ends the thread (pthread_exit).
class DeliveryTurn {
public:
    DeliveryTurn() = default;
    DeliveryTurn(const DeliveryTurn&) = delete;
    DeliveryTurn& operator=(const DeliveryTurn&) = delete;
    ~DeliveryTurn()
    {
        if (over_)
            return;
        std::lock_guard<std::mutex> lock(queueMutex);
        delivering = false;
    }

    // The next event to deliver, or false when the turn is over.
    bool takeNext(LinkEvent& event)
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (pending.empty() || eventsEnded.load()) {
            delivering = false;
            over_ = true;
            return false;
        }
        event = std::move(pending.front());
        pending.pop_front();
        return true;
    }

private:
    bool over_ = false;
};

LinkEventHandler replaceHandler(LinkEventHandler handler)
{
    std::unique_lock<std::mutex> lock(eventSlotMutex);
    ++eventSlotGeneration;
    eventsWanted.store(static_cast<bool>(handler));
    LinkEventHandler old = std::exchange(eventSlot, std::move(handler));
    // The call in progress ends with its callable destroyed. The reader
    // does not wait: a host thread's call may be waiting for it to end.
    if (calling && callingThread != std::this_thread::get_id() && !onReaderThread) {
        const unsigned long call = callsStarted;
        callEnded.wait(lock, [call] { return !calling || callsStarted != call; });
    }
    return old;
}

} // namespace

bool linkEventsWanted()
{
    return eventsWanted.load(std::memory_order_relaxed);
}

void queueLinkEvents(std::vector<LinkEvent> events)
{
    if (events.empty() || !linkEventsWanted())
        return;
    std::lock_guard<std::mutex> lock(queueMutex);
    for (LinkEvent& event : events)
        pending.push_back(std::move(event));
}

void deliverLinkEvents()
{
    if (!linkEventsWanted() || eventsEnded.load() || heldBack > 0)
        return;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (delivering || pending.empty())
            return;
        delivering = true;
    }
    DeliveryTurn turn;
    LinkEvent event;
    while (turn.takeNext(event))
        callHandler(event);
}

void renewLinkEventLocksInChild()
{
    new (&queueMutex) std::mutex;
    new (&eventSlotMutex) std::mutex;
    new (&callEnded) std::condition_variable;
    calling = false; // a parent's thread's call does not go on here
}

EventsHeldBack::EventsHeldBack()
{
    ++heldBack;
}

EventsHeldBack::~EventsHeldBack()
{
    if (--heldBack == 0)
        deliverLinkEvents();
}

void endLinkEvents()
{
    eventsEnded.store(true);
    padlinkmessages::endHostSink(); // it may use the same objects
}

void addWaitingEvent(WaitReason reason, LinkEvent event, const std::string& warning)
{
    const unsigned bit = static_cast<unsigned>(reason);
    if ((outage.waitingReported & bit) != 0)
        return;
    outage.waitingReported |= bit;
    event.kind = LinkEventKind::waiting;
    if (warning.empty())
        heldMessages.event(std::move(event));
    else
        heldMessages.eventWithWarning(std::move(event), warning);
}

void addWaitingEventFor(const Notice& notice)
{
    LinkEvent event;
    event.path = notice.path;
    event.detail = detailOf(notice.text);
    event.reason = notice.reason;
    event.device = notice.device;
    event.found = notice.found;
    event.session = notice.session;
    event.sessionCommand = notice.sessionCommand;
    addWaitingEvent(WaitReason::notOwnDevice, std::move(event), notice.text);
}

void addWaitingEventForOpen(const std::string& path, bool present, int error)
{
    const std::string shown = padlinkmessages::printablePath(path);
    LinkEvent event;
    event.path = path;
    event.detail = present ? shown + " does not open (" + std::strerror(error) + "); the link waits for it"
                           : shown + " is not there; the link opens it when it appears";
    event.error = present ? error : ENOENT;
    event.reason = present ? LinkWaitReason::doesNotOpen : LinkWaitReason::absent;
    addWaitingEvent(WaitReason::absent, std::move(event), "");
}

bool carriedWarningsOnlyInEvents()
{
    return warningsOnlyInEvents.load() && linkEventsWanted();
}

std::string detailOf(const std::string& message)
{
    static const std::string prefix = "padLink: ";
    std::string detail = message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
    while (!detail.empty() && detail.back() == '\n')
        detail.pop_back();
    return detail;
}

} // namespace padlinkdriver

int registerLinkEventCallback(const LinkEventHandler& handler)
{
    padlinkdriver::replaceHandler(handler); // the old one is destroyed here, outside the lock
    return 1;
}

int unregisterLinkEventCallback()
{
    padlinkdriver::replaceHandler(nullptr);
    return 1;
}

void setLinkEventMessagesOnlyInEvents(bool onlyInEvents)
{
    padlinkdriver::warningsOnlyInEvents.store(onlyInEvents);
}
