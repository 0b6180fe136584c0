// SPDX-License-Identifier: MIT
#include "common/stampClock.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace padlinktool {

namespace {

// Turns the moment a chunk was taken into a stamp, and command-line words into stamp forms. The
// wall clock serves only the time of day; durations come from the steady clock, so setting the
// system time does not distort them. StampClock changes only previous_, which the delta form
// measures from, so stamps must be requested in the order the chunks are shown.
double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

const char* stampFormNames()
{
    return "time|elapsed|delta";
}

std::optional<StampForm> stampFormNamed(const std::string& name)
{
    if (name == "time")
        return StampForm::timeOfDay;
    if (name == "elapsed")
        return StampForm::elapsed;
    if (name == "delta")
        return StampForm::delta;
    return std::nullopt;
}

std::string timeOfDay(std::chrono::system_clock::time_point wall)
{
    using namespace std::chrono;
    // Seconds and milliseconds both come from this one count, so they cannot disagree: 1512 ms
    // gives second 1 and ".512".
    const auto sinceEpoch = duration_cast<milliseconds>(wall.time_since_epoch());
    const time_t seconds = static_cast<time_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
    tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(sinceEpoch.count() % 1000));
    return text;
}

std::string StampClock::stamp(const Moment& moment)
{
    char text[32];
    switch (form_) {
    case StampForm::timeOfDay:
        previous_ = moment.steady;
        return timeOfDay(moment.wall);
    case StampForm::elapsed:
        std::snprintf(text, sizeof text, "%.3f", secondsBetween(start_, moment.steady));
        break;
    case StampForm::delta:
        // A chunk taken on another thread may carry a moment a hair before
        // the one shown last: never a negative gap.
        std::snprintf(text, sizeof text, "+%.3f", std::max(0.0, secondsBetween(previous_, moment.steady)));
        break;
    }
    // previous_ never moves back here: with a start at 0, moments 1.000, 0.998 and 1.010 give
    // +1.000, +0.000 and +0.010.
    previous_ = std::max(previous_, moment.steady);
    return text;
}

} // namespace padlinktool
