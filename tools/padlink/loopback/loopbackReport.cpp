// SPDX-License-Identifier: MIT
#include "loopback/loopbackReport.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace padlinktool {
namespace {

// "0.67 ms", or "> 100 ms" for a latency the histogram did not place.
std::string latencyText(std::optional<double> ms)
{
    // Room enough, as percentileMs never returns more than kLimitMs: the longest figure is "100.00
    // ms".
    char text[32];
    if (ms)
        std::snprintf(text, sizeof text, "%.2f ms", *ms);
    else
        std::snprintf(text, sizeof text, "> %.0f ms", LatencyHistogram::kLimitMs);
    return text;
}

// An empty optional becomes JSON null, so a script can't mistake "beyond the histogram" for a
// measured number.
nlohmann::ordered_json latencyJson(std::optional<double> ms)
{
    return ms ? nlohmann::ordered_json(*ms) : nlohmann::ordered_json();
}

// "p50 0.67 ms  p99 1.20 ms", or "none" when no frame arrived to measure.
std::string percentilesText(const LatencyHistogram& latencies)
{
    // percentileMs gives 0.0 for an empty histogram, which would read as a perfect latency, so the
    // count is checked first.
    if (latencies.count() == 0)
        return "none, no frame arrived";
    return "p50 " + latencyText(latencies.percentileMs(0.5)) + "  p99 " + latencyText(latencies.percentileMs(0.99));
}

// "0.64 s"
std::string secondsText(double seconds)
{
    char text[32];
    // Two significant digits, not two decimals: a frame time of 0.0064 s keeps its value, where
    // "%.2f" would show 0.01.
    std::snprintf(text, sizeof text, "%.2g s", seconds);
    return text;
}

// The name is padded to 19 characters to line up with the report's other labels. The casts are
// needed because uint64_t need not be the unsigned long long that %llu expects.
void printDirection(Console& console, const char* name, uint64_t bytes, uint64_t frames, uint64_t lost,
                    uint64_t reordered, uint64_t corrupt)
{
    console.print("  %-19s %9llu bytes %7llu frames   lost %llu  reordered %llu  corrupt %llu\n", name,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reordered),
                  static_cast<unsigned long long>(corrupt));
}

// Compares memory and descriptors after warm-up with the last report's.
// Half a MiB of slack covers the allocator's own noise.
bool resourcesSteady(Console& console, const ResourceUse& first, const ResourceUse& last)
{
    console.print("  memory              rss %.1f MiB after warm-up, %.1f MiB at the last report\n", first.rssMiB,
                  last.rssMiB);
    console.print("  descriptors         %d after warm-up, %d at the last report\n", first.descriptors,
                  last.descriptors);
    // One extra descriptor is enough to fail, while memory may rise by less than 0.5 MiB: 10.0 to
    // 10.4 passes, 10.0 to 10.5 does not. A fall in either passes.
    return last.descriptors <= first.descriptors && last.rssMiB - first.rssMiB < 0.5;
}

nlohmann::ordered_json directionJson(uint64_t bytes, uint64_t frames, uint64_t lost, uint64_t reordered,
                                     uint64_t corrupt)
{
    return {{"bytes", bytes}, {"frames", frames}, {"lost", lost}, {"reordered", reordered}, {"corrupt", corrupt}};
}

} // namespace

// Works from the time one frame takes at the rate, the same budget HostSender::sendDue paces by.
// For 64 bytes at 100 bytes/s that is 0.64 s, so a run of 0.5 s is refused, with 0.8 s or a rate
// of 141 suggested instead.
std::string whyNothingIsSent(double rate, double seconds, size_t frameBytes)
{
    const double frameSeconds = static_cast<double>(frameBytes) / rate;
    // Strictly less, because the traffic loop ends as soon as the elapsed time reaches the planned
    // seconds: a frame due exactly then would not go.
    if (frameSeconds < seconds)
        return "";
    // A tenth more than the least, as the run checks the clock about once a millisecond.
    char text[256];
    std::snprintf(text, sizeof text,
                  "--rate %g for --seconds %g sends no frame: a %zu-byte frame takes %s at that rate; run with "
                  "--seconds %.1f or more, or --rate %.0f or more",
                  rate, seconds, frameBytes, secondsText(frameSeconds).c_str(),
                  std::ceil(frameSeconds * 1.1 * 10) / 10, std::ceil(static_cast<double>(frameBytes) / seconds * 1.1));
    return text;
}

void reportInterval(Console& console, HostReceiver& receiver, double elapsed, TrafficRun& run)
{
    padlinkkit::SequenceCounter total;
    std::string latencies = "none";
    {
        // One lock spans the counts, the percentiles and the clear. Were it released in between, a
        // latency added after the reading would be wiped without appearing in any interval line.
        // Printing waits until the lock is gone, so the reader thread isn't held up by the
        // console.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        total = receiver.counter;
        if (receiver.interval.count() != 0)
            latencies = "p50 " + latencyText(receiver.interval.percentileMs(0.5)) + " p99 " +
                        latencyText(receiver.interval.percentileMs(0.99));
        // Only the interval histogram restarts; receiver.latency goes on collecting for the final
        // report.
        receiver.interval.clear();
    }
    // Growth since the last line, held at 0 if a total is below its earlier value, since the
    // unsigned subtraction would otherwise wrap to a huge number.
    const auto since = [](uint64_t now, uint64_t before) {
        return static_cast<unsigned long long>(now - std::min(now, before));
    };
    // Must come before the print, which reads the new entry through back(). verdictOf later
    // compares entries of this list.
    run.usage.push_back(ResourceUse::now());
    console.print("  [%7.1f s] since the last line: in %llu frames  lost %llu  corrupt %llu  latency %s;  "
                  "run total: in %llu frames  lost %llu  corrupt %llu;  rss %.1f MiB  fds %d\n",
                  elapsed, since(total.frames, run.reported.frames), since(total.lost, run.reported.lost),
                  since(total.corrupt, run.reported.corrupt), latencies.c_str(),
                  static_cast<unsigned long long>(total.frames), static_cast<unsigned long long>(total.lost),
                  static_cast<unsigned long long>(total.corrupt), run.usage.back().rssMiB,
                  run.usage.back().descriptors);
    // The same copy that was printed becomes the next line's base, so frames arriving during the
    // print fall into the next interval.
    run.reported = total;
}

// Losses are frames sent minus frames arrived, not the counters' own lost fields, so frames
// missing at the very end count too. Call it once both ends have stopped, or frames still under
// way look lost.
Tally tallyOf(const padlinkkit::VirtualPeripheral& peripheral, HostReceiver& receiver, const HostSender& sender)
{
    Tally tally{peripheral.counters(), receiver.snapshot()};
    // With 100 sent and 98 arrived this is 2; with more arrived than sent it is 0 instead of
    // wrapping.
    tally.lostOut = sender.frames - std::min(sender.frames, tally.device.received.frames);
    tally.lostIn = tally.device.framesSent - std::min(tally.device.framesSent, tally.host.frames);
    return tally;
}

void printReport(Console& console, const Tally& tally, const HostSender& sender, HostReceiver& receiver,
                 const Timing& timing, double readerCpu)
{
    // Traffic plus drain, because the byte counts include what arrived during the drain: 1.2 MB
    // over 10 s of traffic and 2 s of drain is 100 kB/s.
    const double seconds = timing.total();
    if (timing.stoppedEarly)
        console.print("stopped after %.1f of %g s\n", timing.traffic, timing.planned);
    // Below 0.05 s the drain would print as "0.0 s", so it is left out.
    if (timing.drain < 0.05)
        console.print("result after %.1f s:\n", timing.traffic);
    else
        console.print("result after %.1f s of traffic and %.1f s for what was in flight to arrive:\n",
                      timing.traffic, timing.drain);
    if (!timing.drained)
        console.print("  still in flight     after %.0f s; frames that had not arrived are counted lost\n",
                      Timing::kDrainLimit);
    // The bytes here are those the host sent, but the frames are those the peripheral received.
    // The throughput line below uses received bytes for both directions.
    printDirection(console, "host -> peripheral", sender.bytes, tally.device.received.frames, tally.lostOut,
                   tally.device.received.reordered, tally.device.received.corrupt);
    printDirection(console, "peripheral -> host", tally.host.bytes, tally.host.frames, tally.lostIn,
                   tally.host.reordered, tally.host.corrupt);
    console.print("  throughput          %.1f kB/s in, %.1f kB/s out\n",
                  static_cast<double>(tally.host.bytes) / seconds / 1000,
                  static_cast<double>(tally.device.received.bytes) / seconds / 1000);
    {
        // percentilesText takes no lock itself, so the caller holds it over the count, the
        // percentiles and the maximum.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        if (receiver.latency.count() == 0)
            console.print("  delivery latency    %s\n", percentilesText(receiver.latency).c_str());
        else
            console.print("  delivery latency    %s  max %.2f ms\n", percentilesText(receiver.latency).c_str(),
                          receiver.latency.worstMs());
    }
    // 0.05 s of CPU in a 10 s run shows as 50 ms and 0.5 %.
    console.print("  link reader CPU     %.0f ms (%.1f %% of one core)\n", readerCpu * 1000, readerCpu / seconds * 100);
}

// The checks run from cause to symptom, and the first that applies gives the reason: a failed line
// would also leave frames lost. The resource comparison comes before them all, so its figures are
// printed whatever the outcome; with fewer than two interval reports it counts as steady and
// prints nothing.
Verdict verdictOf(Console& console, const Tally& tally, const TrafficRun& run, uint64_t framesSent)
{
    // The first third of the run is warm-up (allocator pools, page faults).
    const bool steady =
        run.usage.size() < 2 || resourcesSteady(console, run.usage[run.usage.size() / 3], run.usage.back());
    if (run.lineFailed)
        return {false, false, "the line stopped accepting bytes"};
    // Both directions must be silent for this outcome. If only the host sent nothing, the
    // framesSent check further down makes it a failure.
    if (framesSent == 0 && tally.device.framesSent == 0)
        return {false, true, "no frame went either way in " + secondsText(run.elapsed) + ", so nothing was tested"};
    if (!steady)
        return {false, false, "memory or descriptors grew during the run"};
    // The last condition catches a run where the peripheral sent but the host did not: no count is
    // off, yet one direction went untested.
    if (tally.lostOut + tally.lostIn != 0 || tally.device.received.reordered + tally.host.reordered != 0 ||
        tally.device.received.corrupt + tally.host.corrupt != 0 || framesSent == 0)
        return {false, false, "frames were lost, reordered or corrupt"};
    if (!run.stopped)
        return {true, false, ""};
    // An early stop stays clean, so runLoopback still returns 0; only the text tells it from a
    // full pass.
    char ran[64];
    std::snprintf(ran, sizeof ran, "after %.1f of %g s", run.elapsed, run.planned);
    return {true, false, "", ran};
}

// A verdict with nothingSent is not clean either, so it has to be tested before the plain failure.
void printVerdict(Console& console, const Verdict& verdict)
{
    if (verdict.clean && !verdict.stoppedEarly.empty())
        console.print("STOPPED %s: nothing lost, reordered or corrupt in that time\n", verdict.stoppedEarly.c_str());
    else if (verdict.clean)
        console.print("PASS: nothing lost, reordered or corrupt\n");
    else if (verdict.nothingSent)
        console.print("NOTHING SENT: %s\n", verdict.failure.c_str());
    else
        console.print("FAIL: %s\n", verdict.failure.c_str());
}

void printJsonReport(Console& console, const std::string& device, const Tally& tally, const HostSender& sender,
                     HostReceiver& receiver, const Timing& timing, double readerCpu, const Verdict& verdict)
{
    const double seconds = timing.total();
    // The ordered type keeps the keys as listed here. "seconds" is the traffic time alone, while
    // the throughput divides by traffic plus drain, so a script needs "drain_seconds" as well to
    // work back to it.
    nlohmann::ordered_json report = {
        {"device", device},
        {"seconds", timing.traffic},
        {"planned_seconds", timing.planned},
        {"stopped_early", timing.stoppedEarly},
        {"drain_seconds", timing.drain},
        {"host_to_peripheral", directionJson(sender.bytes, tally.device.received.frames, tally.lostOut,
                                             tally.device.received.reordered, tally.device.received.corrupt)},
        {"peripheral_to_host",
         directionJson(tally.host.bytes, tally.host.frames, tally.lostIn, tally.host.reordered, tally.host.corrupt)},
        {"throughput_kB_per_s", {{"in", static_cast<double>(tally.host.bytes) / seconds / 1000},
                                 {"out", static_cast<double>(tally.device.received.bytes) / seconds / 1000}}},
    };
    {
        std::lock_guard<std::mutex> lock(receiver.mutex);
        // p50 and p99 are null when they lie beyond the histogram's limit.
        // All three are null when no frame arrived to measure.
        const bool measured = receiver.latency.count() != 0;
        report["latency_ms"] = {{"p50", measured ? latencyJson(receiver.latency.percentileMs(0.5)) : nlohmann::ordered_json()},
                                {"p99", measured ? latencyJson(receiver.latency.percentileMs(0.99)) : nlohmann::ordered_json()},
                                {"max", measured ? nlohmann::ordered_json(receiver.latency.worstMs())
                                                 : nlohmann::ordered_json()},
                                {"limit", LatencyHistogram::kLimitMs}};
    }
    report["reader_cpu_ms"] = readerCpu * 1000;
    // The same four outcomes, in the same precedence, as printVerdict.
    report["verdict"] = verdict.clean ? (verdict.stoppedEarly.empty() ? "PASS" : "STOPPED")
                        : verdict.nothingSent ? "NOTHING SENT"
                                              : "FAIL";
    report["failure"] = verdict.failure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(verdict.failure);
    // Passed as an argument, not as the format, so a percent sign in the report is printed as it
    // is.
    console.print("%s\n", report.dump(2).c_str());
}

} // namespace padlinktool
