// SPDX-License-Identifier: MIT
#pragma once
// Messages for standard output and error, and the link's events, kept in
// order and given out later. Internal to the library.
//
// A write to a full pipe (a daemon whose log reader stalled) blocks, and a
// host's event callback may call back into the link: code that holds a lock
// other threads need collects its messages and events here and hands them
// out once it has let go of the lock.

#include "libraryOutput.h"
#include "padLink/linkEvents.h"

#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace padlinkmessages {

class HeldMessages {
public:
    void toOutput(std::string text, LinkMessageLevel level = LinkMessageLevel::info)
    {
        lines.push_back({&std::cout, level, std::move(text), false});
    }
    void toError(std::string text, LinkMessageLevel level = LinkMessageLevel::warning)
    {
        lines.push_back({&std::cerr, level, std::move(text), false});
    }
    // An event for the link's event callback; SerialPort's own opens drop
    // theirs (only the link takes them, see takeEvents).
    void event(LinkEventKind kind, std::string path, std::string detail, int error = 0)
    {
        LinkEvent added;
        added.kind = kind;
        added.path = std::move(path);
        added.detail = std::move(detail);
        added.error = error;
        events.push_back(std::move(added));
    }
    void event(LinkEvent added) { events.push_back(std::move(added)); }

    // A warning for standard error that `carrier` carries too (its message):
    // where the host chose, it may go with the event alone (see print).
    void warningOf(LinkEvent& carrier, std::string text)
    {
        carrier.message = text;
        lines.push_back({&std::cerr, LinkMessageLevel::warning, std::move(text), true});
    }
    // An event with its warning.
    void eventWithWarning(LinkEvent added, std::string text)
    {
        warningOf(added, std::move(text));
        events.push_back(std::move(added));
    }

    // The last event of `kind` added so far, or null.
    LinkEvent* lastEvent(LinkEventKind kind)
    {
        for (auto event = events.rbegin(); event != events.rend(); ++event)
            if (event->kind == kind)
                return &*event;
        return nullptr;
    }

    // Adds `other`'s messages and events after these, in their order, and
    // empties it.
    void takeFrom(HeldMessages& other)
    {
        lines.insert(lines.end(), std::make_move_iterator(other.lines.begin()), std::make_move_iterator(other.lines.end()));
        other.lines.clear();
        events.insert(events.end(), std::make_move_iterator(other.events.begin()),
                      std::make_move_iterator(other.events.end()));
        other.events.clear();
    }

    // Prints every message, each whole beside other threads' output, and
    // forgets them; those that an event carries only if `carriedToo` (they
    // then reach the host with their events).
    void print(bool carriedToo = true)
    {
        for (const Line& line : lines)
            if (carriedToo || !line.carried)
                printWhole(line.level, *line.stream, line.text);
        lines.clear();
    }

    // The events added so far, in order; forgets them.
    std::vector<LinkEvent> takeEvents() { return std::exchange(events, {}); }

private:
    struct Line {
        std::ostream* stream;
        LinkMessageLevel level;
        std::string text;
        bool carried = false; // by an event, as its message
    };
    std::vector<Line> lines;
    std::vector<LinkEvent> events;
};

} // namespace padlinkmessages
