// SPDX-License-Identifier: MIT
#pragma once
// Time stamps on traffic: the moment a chunk was taken (read from the device
// by the link's reader, or handed to the link to send) written in one of
// three forms: the time of day with milliseconds, the seconds since the
// start, or the seconds since the chunk before it, whichever way it went.

#include <chrono>
#include <optional>
#include <string>

namespace padlinktool {

enum class StampForm {
    timeOfDay, ///< "14:03:27.512", local time
    elapsed,   ///< "12.345", seconds since the start
    delta,     ///< "+0.012", seconds since the chunk before
};

/// The forms' names on the command line, "time|elapsed|delta".
const char* stampFormNames();
/// The form named `name` (time, elapsed, delta); none for another word.
std::optional<StampForm> stampFormNamed(const std::string& name);

/// When a chunk was taken, on both clocks: the wall clock for the time of
/// day, the steady one for durations.
struct Moment {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
    static Moment now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

/// "14:03:27.512", local time.
std::string timeOfDay(std::chrono::system_clock::time_point wall);

/// Writes stamps in one form, counting from its start. Not thread-safe: its
/// caller orders the chunks (the delta form depends on the one before).
class StampClock {
public:
    StampClock(StampForm form, Moment start) : form_(form), start_(start.steady), previous_(start.steady) {}

    /// The stamp of a chunk taken at `moment`; the next delta counts from it.
    std::string stamp(const Moment& moment);

private:
    const StampForm form_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point previous_;
};

} // namespace padlinktool
