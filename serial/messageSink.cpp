// SPDX-License-Identifier: MIT
// The place chosen for the library's messages (messageSink.h) and the entry
// points that choose it (setLinkMessages).
#include "messageSink.h"

#include "libraryOutput.h"

#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

namespace padlinkmessages {

namespace {

// Both guarded by the output lock. The sink is shared so that a call in
// progress keeps the function it runs alive when the sink is replaced from
// inside it.
LinkMessages chosenPlace = LinkMessages::standardOutput;
std::shared_ptr<const LinkMessageSink> hostSink;
std::atomic<bool> hostSinkEnded{false};
// Whether this thread is inside the host's function: a send it makes there
// says "send data" (trace), which handed back to a function that sends
// every message would send again, for ever. Such lines are dropped.
thread_local bool insideSink = false;

class InsideSink {
public:
    InsideSink() : outer_(std::exchange(insideSink, true)) {}
    ~InsideSink() { insideSink = outer_; }
    InsideSink(const InsideSink&) = delete;
    InsideSink& operator=(const InsideSink&) = delete;

private:
    bool outer_;
};

void choose(LinkMessages place, std::shared_ptr<const LinkMessageSink> sink)
{
    std::shared_ptr<const LinkMessageSink> replaced;
    {
        std::lock_guard<std::recursive_mutex> lock(outputLock());
        chosenPlace = place;
        replaced = std::exchange(hostSink, std::move(sink));
    }
    // The old sink is the host's code: destroyed here, outside the lock,
    // unless a call in progress still holds it.
}

} // namespace

void sendToChosenPlace(LinkMessageLevel level, std::ostream& ownStream, const std::string& text)
{
    if (hostSink) {
        if (hostSinkEnded.load() || (insideSink && level == LinkMessageLevel::trace))
            return;
        const std::shared_ptr<const LinkMessageSink> sink = hostSink;
        const InsideSink inside;
        try {
            (*sink)(level, text);
        } catch (...) {
            // A message the sink refused is dropped; the link goes on. A
            // thread's end (pthread_exit) unwinds through here and must go on.
            if (!std::current_exception())
                throw;
        }
        return;
    }
    std::ostream* stream = &ownStream;
    if (chosenPlace == LinkMessages::none)
        return;
    if (chosenPlace == LinkMessages::standardError)
        stream = &std::cerr;
    stream->write(text.data(), static_cast<std::streamsize>(text.size()));
    stream->flush();
}

void endHostSink()
{
    hostSinkEnded.store(true);
}

} // namespace padlinkmessages

void setLinkMessages(LinkMessages where)
{
    padlinkmessages::choose(where, nullptr);
}

void setLinkMessages(LinkMessageSink sink)
{
    if (!sink) {
        padlinkmessages::choose(LinkMessages::none, nullptr);
        return;
    }
    padlinkmessages::choose(LinkMessages::standardOutput,
                            std::make_shared<const LinkMessageSink>(std::move(sink)));
}
