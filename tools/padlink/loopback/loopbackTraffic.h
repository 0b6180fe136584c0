// SPDX-License-Identifier: MIT
#pragma once
// padlink loopback's traffic: time-stamped frames paced to a byte rate from
// the host, what the host receives with its delivery latencies, and the wait
// for what is still in flight when the sending stops.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "frame.h"
#include "loopback/latencyHistogram.h"
#include "loopback/resourceUse.h"
#include "virtualPeripheral.h"

namespace padlinktool {

// What the host side receives, filled in on the link's reader thread.
struct HostReceiver {
    std::mutex mutex;
    padlinkkit::FrameParser parser;
    padlinkkit::SequenceCounter counter;
    LatencyHistogram latency;  // whole run
    LatencyHistogram interval; // since the last interval report

    void onBytes(const char* data, int length);
    padlinkkit::SequenceCounter snapshot();
};

// Host-to-peripheral frames, paced by byte budget on the caller's thread.
class HostSender {
public:
    HostSender(double rate, size_t payload);

    // Sends the frames due by `elapsed` seconds; false when the line failed.
    bool sendDue(double elapsed);

    uint64_t frames = 0;
    uint64_t bytes = 0;

private:
    double rate_;
    size_t payload_;
};

// What the traffic phase leaves for the report.
struct TrafficRun {
    double elapsed = 0;
    double planned = 0;   // --seconds
    bool stopped = false; // a stop (Ctrl-C, ...) ended it before `planned`
    bool lineFailed = false;
    std::vector<ResourceUse> usage; // one entry per --interval report
    padlinkkit::SequenceCounter reported; // the counts at the last --interval report
};

// How long the traffic ran, and how long what was in flight took to arrive
// after it: a rate above the line's leaves a backlog that takes seconds.
struct Timing {
    double traffic = 0;
    double planned = 0;        // --seconds
    bool stoppedEarly = false; // a stop ended the traffic before `planned`
    double drain = 0;
    bool drained = false; // everything arrived within the drain limit
    static constexpr double kDrainLimit = 10;

    // The time the counted bytes took, for rates and CPU shares.
    double total() const;
};

// Lets what is in flight arrive before anything is counted lost.
void drainInFlight(HostReceiver& receiver, const padlinkkit::VirtualPeripheral& peripheral, const HostSender& sender,
                   Timing& timing);

} // namespace padlinktool
