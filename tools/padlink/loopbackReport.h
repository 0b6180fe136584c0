// SPDX-License-Identifier: MIT
#pragma once
// padlink loopback's reports: the interval lines of a soak, the final report
// as text or as one JSON document, and the verdict on the run.

#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "loopbackTraffic.h"
#include "virtualPeripheral.h"

namespace padlinktool {

/// One line of a soak run: frames, losses, latencies and resources since the
/// last one; adds the resources now to `usage`.
void reportInterval(Console& console, HostReceiver& receiver, double elapsed, std::vector<ResourceUse>& usage);

// The counts of both directions, as the report and the verdict see them.
struct Tally {
    padlinkkit::PeripheralCounters device;
    padlinkkit::SequenceCounter host;
    uint64_t lostOut = 0, lostIn = 0;
};

Tally tallyOf(const padlinkkit::VirtualPeripheral& peripheral, HostReceiver& receiver, const HostSender& sender);

// The run's outcome: clean, or the first reason it is not.
struct Verdict {
    bool clean = false;
    std::string failure; ///< empty when clean
};

/// Also shows memory and descriptors after warm-up against the last
/// report's, when the run made interval reports.
Verdict verdictOf(Console& console, const Tally& tally, const TrafficRun& run, uint64_t framesSent);

void printReport(Console& console, const Tally& tally, const HostSender& sender, HostReceiver& receiver,
                 const Timing& timing, double readerCpu);
void printVerdict(Console& console, const Verdict& verdict);

// The final report as one JSON document, for scripts.
void printJsonReport(Console& console, const std::string& device, const Tally& tally, const HostSender& sender,
                     HostReceiver& receiver, const Timing& timing, double readerCpu, const Verdict& verdict);

} // namespace padlinktool
