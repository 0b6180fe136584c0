// SPDX-License-Identifier: MIT
#pragma once
// padlink's own output. The library's messages go where padlink tells it
// (setLinkMessages): those it would print on standard output ("send data",
// "open port ok": trace and info) to a log file or nowhere, its warnings and
// errors to standard error as the library writes them. Standard output is
// padlink's display alone.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>


namespace padlinktool {

class Console {
public:
    /// Sends the library's trace and info messages to `libraryLog` (empty:
    /// nowhere), its warnings and errors to std::cerr, until the last
    /// Console ends.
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
    std::FILE* out_ = nullptr;
    bool terminal_ = false;
    bool progressShown_ = false;
};

/// Sends the library's messages where a Console sends them again (after a
/// command took them for a while); nothing when no Console lives.
void sendLibraryMessagesToConsole();

/// One line on standard error: "padlink: <message>".
void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Local time of day with milliseconds, "14:03:27.512".
std::string timeStamp();

/// Hex and text dump, 16 bytes a line, each line indented by two spaces.
std::string hexDump(const uint8_t* data, size_t size);

} // namespace padlinktool
