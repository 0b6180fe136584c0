// SPDX-License-Identifier: MIT
#pragma once
// An outage: the time from a loss of the port, or from an open that failed,
// until the device is back for good. What the link prints during one, and
// how often it tries the device. Internal to the library.

#include <chrono>

#include "portClaim.h"

namespace padlinkdriver {

// While the port is away the reader tries its node this often...
constexpr std::chrono::milliseconds kRetryInterval{100};
// ...and, when reopened ports keep failing at once, at most this seldom.
constexpr std::chrono::milliseconds kLongestRetryInterval{3200};
// Holders that keep a port (see Outage::holders) are checked again this
// often, not on every try: a holder's descriptors are read at most once a
// second, and one that let go is noticed within about that.
constexpr std::chrono::milliseconds kHoldersRecheck{1000};
// A port the reader reopened is on probation this long.
constexpr std::chrono::milliseconds kProbation{500};

// Each kind of message is printed once per outage.
struct Outage {
    bool failureReported = false; // "open port is failed, address: ..."
    bool busyReported = false;    // the holders of a busy device
    unsigned waitingReported = 0;  // the reasons of waiting events given, with their warnings (linkEvents.h)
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
    // Who held the device, looked up once per outage without the port's
    // lock and reused by the later tries: naming them, and telling a
    // holder's exclusive mode from one left over. Used to decide a claim, the
    // look is checked again every kHoldersRecheck, by reading only the
    // holders' own descriptors, and made again once they have all let go.
    padlinkclaim::HolderLook holders;
    bool holdersDecide = false;
};

} // namespace padlinkdriver
