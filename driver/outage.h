// SPDX-License-Identifier: MIT
#pragma once
// An outage: the time from a loss of the port, or from an open that failed,
// until the device is back for good. What the link prints during one, and
// how often it tries the device. Internal to the library.

#include <chrono>

namespace padlinkdriver {

// While the port is away the reader tries its node this often...
constexpr std::chrono::milliseconds kRetryInterval{100};
// ...and, when reopened ports keep failing at once, at most this seldom.
constexpr std::chrono::milliseconds kLongestRetryInterval{3200};
// A port the reader reopened is on probation this long.
constexpr std::chrono::milliseconds kProbation{500};

// Each kind of message is printed once per outage.
struct Outage {
    bool failureReported = false; // "open port is failed, address: ..."
    bool busyReported = false;    // the holders of a busy device
    bool strangerReported = false; // what stands at the path instead of the link's device
    unsigned waitingReported = 0;  // the reasons of waiting events given (linkEvents.h)
    // The outage's first reopen is announced ("open port ok") at once, so
    // that a host learns its device is back before the device's bytes reach
    // it. A port the reader reopened is on probation. Lost again before the
    // probation ends, it continues this outage quietly: no message for the
    // loss nor for later reopens, and twice the wait before each next try (a
    // UART slot without a chip opens fine and fails every read). A reopened
    // port usable to the end of its probation ends the outage, announced
    // then if the outage had gone quiet.
    bool quiet = false;
    bool onProbation = false;
    std::chrono::steady_clock::time_point probationEnds{};
    std::chrono::milliseconds retryWait = kRetryInterval;
    std::chrono::steady_clock::time_point nextRetry{};
};

} // namespace padlinkdriver
