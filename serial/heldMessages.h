// SPDX-License-Identifier: MIT
#pragma once
// Messages for standard output and error, kept in order and printed later.
// Internal to the library.
//
// A write to a full pipe (a daemon whose log reader stalled) blocks: code that
// holds a lock other threads need collects its messages here and prints them
// once it has let go of the lock.

#include <iostream>
#include <iterator>
#include <string>

#include "libraryOutput.h"
#include <utility>
#include <vector>

namespace padlinkmessages {

class HeldMessages {
public:
    void toOutput(std::string text) { lines.push_back({&std::cout, std::move(text)}); }
    void toError(std::string text) { lines.push_back({&std::cerr, std::move(text)}); }

    // Adds `other`'s messages after these, in their order, and empties it.
    void takeFrom(HeldMessages& other)
    {
        lines.insert(lines.end(), std::make_move_iterator(other.lines.begin()), std::make_move_iterator(other.lines.end()));
        other.lines.clear();
    }

    // Prints every message, each whole beside other threads' output, and
    // forgets them.
    void print()
    {
        for (const Line& line : lines)
            printWhole(*line.stream, line.text);
        lines.clear();
    }

private:
    struct Line {
        std::ostream* stream;
        std::string text;
    };
    std::vector<Line> lines;
};

} // namespace padlinkmessages
