// SPDX-License-Identifier: MIT
#pragma once
// Moves standard output (descriptor 1) aside while a program keeps its own
// display. The library prints its messages ("send data", ...) on standard
// output; a program that shows something else there sends those elsewhere
// and writes through the stream on the original standard output.

#include <cstdio>
#include <string>

namespace padlinkkit {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no file opened later (a serial port) takes a standard stream's number and
/// receives what is meant for it. Call it first thing in a program.
void openStandardDescriptors();

/// Never closes a descriptor at 2 or below. Each constructor first makes sure
/// descriptors 0 to 2 are open (openStandardDescriptors).
class StdoutAside {
public:
    /// Standard output goes to the file `path` (appended, created if need
    /// be); an empty path discards it (/dev/null).
    explicit StdoutAside(const std::string& path = "");
    /// Standard output goes to the descriptor `target` (a pipe, say).
    explicit StdoutAside(int target);
    /// Puts standard output back.
    ~StdoutAside();
    StdoutAside(const StdoutAside&) = delete;
    StdoutAside& operator=(const StdoutAside&) = delete;

    /// A stream on the original standard output.
    std::FILE* original() const { return original_; }

private:
    void moveTo(int target);

    std::FILE* original_ = nullptr;
};

} // namespace padlinkkit
