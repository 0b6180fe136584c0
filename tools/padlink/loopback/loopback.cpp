// SPDX-License-Identifier: MIT
// padlink loopback: the link against the virtual peripheral, frames streamed
// both ways at a set byte rate, then a report of what arrived, how late, and
// what the link cost. Fails (exit 1) when anything was lost, reordered or corrupt,
// and when no frame went at all (a run too short for its rate is refused at once).
// The parts: the traffic (loopbackTraffic), the reports and the verdict
// (loopbackReport); here the run that joins them.

#include <algorithm>
#include <chrono>

#include "common/commandLine.h"
#include "common/commands.h"
#include "common/console.h"
#include "common/link.h"
#include "loopback/loopbackReport.h"
#include "loopback/loopbackTraffic.h"
#include "virtualPeripheral.h"

namespace padlinktool {
namespace {

using Clock = std::chrono::steady_clock;

// Sends frames at the rate until the time is up (or Ctrl-C), showing live
// progress and the interval reports on the way.
TrafficRun runTraffic(Console& console, const LoopbackOptions& options, HostSender& sender, HostReceiver& receiver)
{
    const auto every = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    TrafficRun run;
    run.planned = options.seconds;
    const auto start = Clock::now();
    auto nextProgress = start;
    auto nextInterval = start + every(options.interval);
    while (!interrupted() && (run.elapsed = std::chrono::duration<double>(Clock::now() - start).count()) < options.seconds) {
        if (!sender.sendDue(run.elapsed)) {
            run.lineFailed = true;
            break;
        }
        if (Clock::now() >= nextProgress) {
            const auto in = receiver.snapshot();
            console.progress("  %4.1f s  out %llu frames  in %llu frames  %.1f kB/s in", run.elapsed,
                             static_cast<unsigned long long>(sender.frames), static_cast<unsigned long long>(in.frames),
                             static_cast<double>(in.bytes) / run.elapsed / 1000);
            nextProgress += std::chrono::milliseconds(250);
        }
        if (options.interval > 0 && Clock::now() >= nextInterval) {
            reportInterval(console, receiver, run.elapsed, run);
            nextInterval += every(options.interval);
        }
        interruptedWithin(1);
    }
    run.stopped = !run.lineFailed && run.elapsed < options.seconds;
    return run;
}

} // namespace

int runLoopback(const LoopbackOptions& options)
{
    const std::string unsent = whyNothingIsSent(options.rate, options.seconds, options.payload + padlinkkit::kFrameOverhead);
    if (!unsent.empty()) {
        printError("%s", unsent.c_str());
        return 2;
    }
    warnAboveLineRate(options.rate);
    Console console;
    padlinkkit::VirtualPeripheral peripheral;
    HostReceiver receiver;
    std::string error;
    if (!startLink(peripheral.devicePath(), [&](const char* d, int n) { receiver.onBytes(d, n); }, error)) {
        printError("%s", error.c_str());
        return 2;
    }
    padlinkkit::PeripheralOptions streaming;
    streaming.streamBytesPerSecond = options.rate;
    streaming.payloadBytes = options.payload;
    streaming.answerFrames = false;
    peripheral.start(streaming);
    if (!options.json)
        console.print("loopback on %s: %.0f bytes/s each way for %.1f s, %zu-byte frames\n",
                      peripheral.devicePath().c_str(), options.rate, options.seconds,
                      options.payload + padlinkkit::kFrameOverhead);

    HostSender sender(options.rate, options.payload);
    const TrafficRun run = runTraffic(console, options, sender, receiver);
    peripheral.stopStreaming();
    Timing timing;
    timing.traffic = std::max(run.elapsed, 1e-9);
    timing.planned = options.seconds;
    timing.stoppedEarly = run.stopped;
    drainInFlight(receiver, peripheral, sender, timing);
    const double readerCpu = readerCpuSeconds();
    stopLink();
    peripheral.stop();
    console.endProgress();

    const Tally tally = tallyOf(peripheral, receiver, sender);
    if (options.json) {
        const Verdict verdict = verdictOf(console, tally, run, sender.frames);
        printJsonReport(console, peripheral.devicePath(), tally, sender, receiver, timing, readerCpu, verdict);
        return verdict.clean ? 0 : 1;
    }
    printReport(console, tally, sender, receiver, timing, readerCpu);
    const Verdict verdict = verdictOf(console, tally, run, sender.frames);
    printVerdict(console, verdict);
    return verdict.clean ? 0 : 1;
}

} // namespace padlinktool
