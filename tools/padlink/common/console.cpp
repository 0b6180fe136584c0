// SPDX-License-Identifier: MIT
#include "common/console.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iostream>

#include "common/commands.h"
#include "padLink/padLinkDriver.h"
#include "stdoutAside.h"

namespace padlinktool {

namespace {

// A reader that went away (SIGPIPE is ignored) ends the command as a stop does.
void flushOrNoteClosed(std::FILE* out)
{
    const bool failed = std::fflush(out) != 0 || std::ferror(out) != 0; // vfprintf may have written and failed
    if (failed && errno == EPIPE)
        noteOutputClosed();
}

} // namespace

namespace {

// The library's messages while a Console lives (guarded by libraryMessagesMutex).
std::mutex libraryMessagesMutex;
// Counts the Consoles alive. The first one opens the log and installs the handler, and the last
// one to end undoes both, so nested Consoles share one routing.
int consoles = 0;
// Null while no Console lives, when no log path was given or when the log could not be opened;
// messages below warning are then dropped.
std::FILE* libraryLog = nullptr;

// The handler captures nothing and looks up libraryLog at each message, so it can be installed
// again at any time without knowing the log's path. Both callers hold libraryMessagesMutex.
void routeToConsole()
{
    setLinkMessages([](LinkMessageLevel level, const std::string& text) {
        if (level >= LinkMessageLevel::warning) {
            std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
            std::cerr.flush();
        } else if (libraryLog != nullptr) {
            std::fwrite(text.data(), 1, text.size(), libraryLog);
            std::fflush(libraryLog);
        }
    });
}

void routeLibraryMessages(const std::string& logPath)
{
    std::lock_guard<std::mutex> lock(libraryMessagesMutex);
    // Only the first Console's path counts: a second one, made while the first lives, just raises
    // the count, and its logPath is ignored.
    if (consoles++ > 0)
        return;
    // Mode "ae" appends to an existing log and closes the descriptor on exec, so child programs
    // don't inherit it.
    libraryLog = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "ae");
    routeToConsole();
}

void restoreLibraryMessages()
{
    std::lock_guard<std::mutex> lock(libraryMessagesMutex);
    if (--consoles > 0)
        return;
    // The handler is replaced before the log is closed, so that later messages no longer go to a
    // closed file.
    setLinkMessages(LinkMessages::standardOutput);
    if (libraryLog != nullptr)
        std::fclose(libraryLog);
    libraryLog = nullptr;
}

} // namespace

void sendLibraryMessagesToConsole()
{
    std::lock_guard<std::mutex> lock(libraryMessagesMutex);
    if (consoles > 0)
        routeToConsole();
    else
        setLinkMessages(LinkMessages::standardOutput);
}

Console::Console(const std::string& libraryLog) : out_(stdout)
{
    padlinkkit::openStandardDescriptors(); // no port may take a standard stream's number
    routeLibraryMessages(libraryLog);
    terminal_ = isatty(fileno(out_)) != 0;
}

Console::~Console()
{
    // Erases a leftover progress line, so that the shell's prompt starts on a clean one.
    endProgress();
    restoreLibraryMessages();
}

void Console::print(const char* format, ...)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A progress line has no newline, so it must be erased first (carriage return, then erase to
    // the end of the line), or the new text would run over its remains.
    if (progressShown_) {
        std::fputs("\r\033[K", out_);
        progressShown_ = false;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    flushOrNoteClosed(out_);
}

void Console::progress(const char* format, ...)
{
    if (!terminal_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs("\r\033[K", out_);
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fflush(out_);
    progressShown_ = true;
}

void Console::endProgress()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only by progress() on a terminal, so no escape codes reach a pipe or file from here.
    if (progressShown_)
        std::fputs("\r\033[K", out_);
    progressShown_ = false;
    std::fflush(out_);
}

void printError(const char* format, ...)
{
    std::fputs("padlink: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

std::string timeStamp()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    // The division cuts rather than rounds: 512999 microseconds print as .512, so the field never
    // reaches 1000.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(now.tv_usec / 1000));
    return text;
}

std::string hexDump(const uint8_t* data, size_t size)
{
    std::string dump;
    char cell[24];
    // Twenty bytes give two lines, at offsets 0000 and 0010. The second has 4 hex cells and 12
    // blank ones of the same three-character width, which keeps the text column aligned. No bytes
    // give an empty string.
    for (size_t line = 0; line < size; line += 16) {
        std::snprintf(cell, sizeof cell, "  %04zx ", line);
        dump += cell;
        for (size_t i = line; i < line + 16; ++i) {
            if (i < size) {
                std::snprintf(cell, sizeof cell, " %02x", data[i]);
                dump += cell;
            } else {
                dump += "   ";
            }
        }
        dump += "  |";
        for (size_t i = line; i < line + 16 && i < size; ++i)
            dump += std::isprint(data[i]) ? static_cast<char>(data[i]) : '.';
        dump += "|\n";
    }
    return dump;
}

} // namespace padlinktool
