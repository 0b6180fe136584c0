// SPDX-License-Identifier: MIT
#pragma once
// padlink loopback's reports: the interval lines of a soak, the final report
// as text or as one JSON document, and the verdict on the run.

#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"
#include "loopback/loopbackTraffic.h"
#include "virtualPeripheral.h"

namespace padlinktool {

/// One line of a soak run: frames, losses and latencies since the last line
/// and the run's totals so far, each labelled, and the resources in use now,
/// which it adds to `run.usage`.
void reportInterval(Console& console, HostReceiver& receiver, double elapsed, TrafficRun& run);

// The counts of both directions, as the report and the verdict see them.
struct Tally {
    padlinkkit::PeripheralCounters device;
    padlinkkit::SequenceCounter host;
    uint64_t lostOut = 0, lostIn = 0;
};

Tally tallyOf(const padlinkkit::VirtualPeripheral& peripheral, HostReceiver& receiver, const HostSender& sender);

// The run's outcome: clean, or the first reason it is not. A run that sent
// no frame has no verdict: nothing was tested.
struct Verdict {
    bool clean = false;
    bool nothingSent = false;
    std::string failure; ///< empty when clean
    /// Clean so far, but stopped before its time: no plain pass.
    std::string stoppedEarly = ""; ///< "after 2.6 of 10 s"; empty when it ran its time
};

/// Why `rate` for `seconds` sends no frame of `frameBytes`, and what would;
/// empty when it sends at least one.
std::string whyNothingIsSent(double rate, double seconds, size_t frameBytes);

/// Also shows memory and descriptors after warm-up against the last
/// report's, when the run made interval reports.
Verdict verdictOf(Console& console, const Tally& tally, const TrafficRun& run, uint64_t framesSent);

void printReport(Console& console, const Tally& tally, const HostSender& sender, HostReceiver& receiver,
                 const Timing& timing, double readerCpu);
/// "PASS: ...", "FAIL: ..." or "NOTHING SENT: ...".
void printVerdict(Console& console, const Verdict& verdict);

// The final report as one JSON document, for scripts.
void printJsonReport(Console& console, const std::string& device, const Tally& tally, const HostSender& sender,
                     HostReceiver& receiver, const Timing& timing, double readerCpu, const Verdict& verdict);

} // namespace padlinktool
