// SPDX-License-Identifier: MIT
#pragma once
// padlink's own output. The library prints its messages ("send data", ...) on
// standard output; the tool moves those aside (to /dev/null, or to a log file)
// and writes its display through a descriptor of its own, so the two never mix.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "stdoutAside.h"

namespace padlinktool {

class Console {
public:
    /// Takes over standard output; `libraryLog` receives the library's
    /// messages (empty: discarded).
    explicit Console(const std::string& libraryLog = "");
    ~Console();

    /// Writes formatted text, whole, under one lock (callbacks print from the
    /// reader thread while the main thread prints too).
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /// Rewrites the current line on a terminal (live progress); nothing elsewhere.
    void progress(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void endProgress();

private:
    std::mutex mutex_;
    padlinkkit::StdoutAside aside_;
    std::FILE* out_ = nullptr;
    bool terminal_ = false;
    bool progressShown_ = false;
};

/// One line on standard error: "padlink: <message>".
void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Local time of day with milliseconds, "14:03:27.512".
std::string timeStamp();

/// Hex and text dump, 16 bytes a line, each line indented by two spaces.
std::string hexDump(const uint8_t* data, size_t size);

} // namespace padlinktool
