// padlink loopback: the link against the virtual peripheral, frames streamed
// both ways at a set byte rate, then a report of what arrived, how late, and
// what the link cost. Fails (exit 1) when anything was lost, reordered or corrupt.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "frame.h"
#include "latencyHistogram.h"
#include "link.h"
#include "virtualPeripheral.h"

#include <nlohmann/json.hpp>

namespace padlinktool {
namespace {

using Clock = std::chrono::steady_clock;
using padlinkkit::Frame;

// "0.67 ms", or "> 100 ms" for a latency the histogram did not place.
std::string latencyText(std::optional<double> ms)
{
    char text[32];
    if (ms)
        std::snprintf(text, sizeof text, "%.2f ms", *ms);
    else
        std::snprintf(text, sizeof text, "> %.0f ms", LatencyHistogram::kLimitMs);
    return text;
}

// An empty optional turns into a default-constructed value, which is JSON null.
nlohmann::ordered_json latencyJson(std::optional<double> ms)
{
    return ms ? nlohmann::ordered_json(*ms) : nlohmann::ordered_json();
}

// What the host side receives, filled in on the link's reader thread.
struct HostReceiver {
    // Guards the parser, the counter and both histograms: the reader thread fills them while the
    // main thread reads them for progress and reports.
    std::mutex mutex;
    padlinkkit::FrameParser parser;
    padlinkkit::SequenceCounter counter;
    LatencyHistogram latency;  // whole run
    LatencyHistogram interval; // since the last interval report

    void onBytes(const char* data, int length)
    {
        // The clock is read before the lock is taken, so time spent waiting for the mutex does not
        // count as latency. Frames handed over in the same call share this arrival time.
        const int64_t arrived = padlinkkit::steadyNanos();
        std::lock_guard<std::mutex> lock(mutex);
        parser.feed(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), [&](const Frame& frame) {
            counter.count(frame);
            // A frame that failed its check is still counted, but its send time cannot be relied
            // on, so it adds nothing to the latencies.
            if (frame.checkOk) {
                latency.add(arrived - padlinkkit::sendTimeOf(frame));
                interval.add(arrived - padlinkkit::sendTimeOf(frame));
            }
        });
    }
    // Hands out a copy made under the lock, so the caller sees fields that belong together and can
    // use them without holding up the reader thread.
    padlinkkit::SequenceCounter snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counter;
    }
};

// Resident memory and open descriptors of this process, to show that a long
// run does not grow.
struct ResourceUse {
    double rssMiB = 0;
    int descriptors = 0;

    static ResourceUse now()
    {
        ResourceUse use;
        long pages = 0, resident = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            // The second number is the resident size in pages. With 4096-byte pages, 2560 of them
            // come to 10 MiB below. A line that does not parse gives 0.
            if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose(statm);
        }
        use.rssMiB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
        std::error_code error;
        // The descriptor that this listing itself opens is counted too, but it is in each sample
        // alike, so comparing two samples still works. The error_code forms end the count early
        // instead of throwing.
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++use.descriptors;
        return use;
    }
};

// Host-to-peripheral frames, paced by byte budget on the caller's thread.
class HostSender {
public:
    // A payload below 8 bytes is raised to 8, so the frames sent can be larger than the options
    // ask for.
    HostSender(double rate, size_t payload) : rate_(rate), payload_(std::max<size_t>(payload, 8)) {}

    // Sends the frames due by `elapsed` seconds; false when the line failed.
    bool sendDue(double elapsed)
    {
        const double frameSize = static_cast<double>(payload_ + padlinkkit::kFrameOverhead);
        std::vector<uint8_t> batch;
        // Frame n is due once the byte budget covers n + 1 whole frames. With 64-byte frames at
        // 6400 bytes/s, the budget at 0.055 s is 352 bytes: five frames (320) are due and a sixth
        // (384) is not. The budget counts from the start of the run, so a late call catches up in
        // one larger batch. A rate of 0 never makes a frame due.
        while (static_cast<double>(frames + 1) * frameSize <= elapsed * rate_) {
            padlinkkit::appendStampedFrame(batch, static_cast<uint32_t>(frames), payload_);
            ++frames;
        }
        // Both totals rise before the batch goes out. If the line fails in sendAll, the frames
        // that did not get through are therefore part of the sent count and show up as lost.
        bytes += batch.size();
        return batch.empty() || sendAll(batch.data(), batch.size());
    }

    uint64_t frames = 0;
    uint64_t bytes = 0;

private:
    double rate_;
    size_t payload_;
};

void printDirection(Console& console, const char* name, uint64_t bytes, uint64_t frames, uint64_t lost,
                    uint64_t reordered, uint64_t corrupt)
{
    // The casts match %llu exactly, since uint64_t is a different type on some platforms and a
    // variadic call does not convert it.
    console.print("  %-19s %9llu bytes %7llu frames   lost %llu  reordered %llu  corrupt %llu\n", name,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reordered),
                  static_cast<unsigned long long>(corrupt));
}

void reportInterval(Console& console, HostReceiver& receiver, double elapsed, std::vector<ResourceUse>& usage)
{
    padlinkkit::SequenceCounter counter;
    std::optional<double> p50, p99;
    {
        // Reading the percentiles and clearing the histogram happen under one lock, so no latency
        // recorded between the two steps can disappear from the reports.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        counter = receiver.counter;
        p50 = receiver.interval.percentileMs(0.5);
        p99 = receiver.interval.percentileMs(0.99);
        receiver.interval.clear();
    }
    // The sampling and printing wait until the lock is released, so that reading /proc does not
    // hold up the link's reader thread.
    usage.push_back(ResourceUse::now());
    // The frame counts are totals since the start of the run, while the percentiles cover just the
    // time since the previous report.
    console.print("  [%7.1f s] in %llu frames  lost %llu  corrupt %llu  latency p50 %s p99 %s  rss %.1f MiB  fds %d\n",
                  elapsed, static_cast<unsigned long long>(counter.frames), static_cast<unsigned long long>(counter.lost),
                  static_cast<unsigned long long>(counter.corrupt), latencyText(p50).c_str(), latencyText(p99).c_str(),
                  usage.back().rssMiB, usage.back().descriptors);
}

// Compares memory and descriptors after warm-up with the last report's.
// Half a MiB of slack covers the allocator's own noise.
bool resourcesSteady(Console& console, const ResourceUse& first, const ResourceUse& last)
{
    console.print("  memory              rss %.1f MiB after warm-up, %.1f MiB at the last report\n", first.rssMiB,
                  last.rssMiB);
    console.print("  descriptors         %d after warm-up, %d at the last report\n", first.descriptors,
                  last.descriptors);
    // One more descriptor is already a failure, while memory may rise by less than 0.5 MiB: from
    // 10.0 to 10.4 passes, to 10.5 does not. Shrinking passes in both cases.
    return last.descriptors <= first.descriptors && last.rssMiB - first.rssMiB < 0.5;
}

} // namespace

namespace {

// What the traffic phase leaves for the report.
struct TrafficRun {
    double elapsed = 0;
    bool lineFailed = false;
    std::vector<ResourceUse> usage; // one entry per --interval report
};

// Sends frames at the rate until the time is up (or Ctrl-C), showing live
// progress and the interval reports on the way.
TrafficRun runTraffic(Console& console, const LoopbackOptions& options, HostSender& sender, HostReceiver& receiver)
{
    // Turns fractional seconds into the clock's own ticks, because a steady_clock time point does
    // not take a floating-point duration implicitly.
    const auto every = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    TrafficRun run;
    const auto start = Clock::now();
    auto nextProgress = start;
    auto nextInterval = start + every(options.interval);
    // The condition also refreshes run.elapsed on each pass. A stop signal short-circuits it, so
    // elapsed then keeps the value of the previous pass, or 0 when the signal came before the
    // first one.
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
            // Stepping from the planned time, not from now, keeps a small delay from shifting the
            // later updates. After a long stall, the missed updates follow one per pass.
            nextProgress += std::chrono::milliseconds(250);
        }
        // With an interval of 0, nextInterval equals the start time, so the first test is what
        // keeps a report from being printed on each pass.
        if (options.interval > 0 && Clock::now() >= nextInterval) {
            reportInterval(console, receiver, run.elapsed, run.usage);
            nextInterval += every(options.interval);
        }
        // Pauses for about a millisecond between batches but lets a stop signal cut the wait
        // short. The result is not needed, as the loop condition asks again.
        interruptedWithin(1);
    }
    return run;
}

// How long the traffic ran, and how long what was in flight took to arrive
// after it: a rate above the line's leaves a backlog that takes seconds.
struct Timing {
    double traffic = 0;
    double drain = 0;
    bool drained = false; // everything arrived within the drain limit
    static constexpr double kDrainLimit = 10;

    // The time the counted bytes took, for rates and CPU shares.
    double total() const { return std::max(traffic + drain, 1e-9); }
};

// Lets what is in flight arrive before anything is counted lost.
void drainInFlight(HostReceiver& receiver, const padlinkkit::VirtualPeripheral& peripheral, const HostSender& sender,
                   Timing& timing)
{
    const auto start = Clock::now();
    const auto drainUntil = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(Timing::kDrainLimit));
    // The drained flag is set anew before the deadline is looked at, so after the loop it tells
    // which of the two ended the wait. Both directions must have caught up. A frame that is really
    // lost keeps the count short, and the wait then lasts the full 10 seconds.
    while (!(timing.drained = receiver.snapshot().frames >= peripheral.counters().framesSent &&
                              peripheral.counters().received.frames >= sender.frames) &&
           Clock::now() < drainUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    timing.drain = std::chrono::duration<double>(Clock::now() - start).count();
}

// The counts of both directions, as the report and the verdict see them.
struct Tally {
    padlinkkit::PeripheralCounters device;
    padlinkkit::SequenceCounter host;
    uint64_t lostOut = 0, lostIn = 0;
};

Tally tallyOf(const padlinkkit::VirtualPeripheral& peripheral, HostReceiver& receiver, const HostSender& sender)
{
    Tally tally{peripheral.counters(), receiver.snapshot()};
    // Losses come from the sent and received totals, so frames missing at the very end count too,
    // though no later frame reveals them. The min keeps the unsigned subtraction from wrapping:
    // 100 sent and 98 received give 2, while 101 received give 0 instead of a huge number.
    tally.lostOut = sender.frames - std::min(sender.frames, tally.device.received.frames);
    tally.lostIn = tally.device.framesSent - std::min(tally.device.framesSent, tally.host.frames);
    return tally;
}

void printReport(Console& console, const Tally& tally, const HostSender& sender, HostReceiver& receiver,
                 const Timing& timing, double readerCpu)
{
    const double seconds = timing.total();
    if (timing.drain < 0.05)
        console.print("result after %.1f s:\n", timing.traffic);
    else
        console.print("result after %.1f s of traffic and %.1f s for what was in flight to arrive:\n",
                      timing.traffic, timing.drain);
    if (!timing.drained)
        console.print("  still in flight     after %.0f s; frames that had not arrived are counted lost\n",
                      Timing::kDrainLimit);
    // This row pairs the bytes the host sent with the frames the peripheral received. The row
    // after it takes both from what the host received.
    printDirection(console, "host -> peripheral", sender.bytes, tally.device.received.frames, tally.lostOut,
                   tally.device.received.reordered, tally.device.received.corrupt);
    printDirection(console, "peripheral -> host", tally.host.bytes, tally.host.frames, tally.lostIn,
                   tally.host.reordered, tally.host.corrupt);
    // Bytes that arrived during the drain are in these totals, so the drain is in the divisor:
    // 1,200,000 bytes over 10 s of traffic and 2 s of drain make 100 kB/s.
    console.print("  throughput          %.1f kB/s in, %.1f kB/s out\n",
                  static_cast<double>(tally.host.bytes) / seconds / 1000,
                  static_cast<double>(tally.device.received.bytes) / seconds / 1000);
    {
        std::lock_guard<std::mutex> lock(receiver.mutex);
        console.print("  delivery latency    p50 %s  p99 %s  max %.2f ms\n",
                      latencyText(receiver.latency.percentileMs(0.5)).c_str(),
                      latencyText(receiver.latency.percentileMs(0.99)).c_str(), receiver.latency.worstMs());
    }
    console.print("  link reader CPU     %.0f ms (%.1f %% of one core)\n", readerCpu * 1000, readerCpu / seconds * 100);
}

// The run's outcome: clean, or the first reason it is not.
struct Verdict {
    bool clean = false;
    std::string failure; ///< empty when clean
};

// The checks run in order and the first that fails gives the reason. Memory is judged only with
// two or more interval samples: of nine, the one at index 3 is compared with the last; of two, the
// first with the second. That comparison comes before any return, so its lines are printed even
// when the line failed.
Verdict verdictOf(Console& console, const Tally& tally, const TrafficRun& run, uint64_t framesSent)
{
    // The first third of the run is warm-up (allocator pools, page faults).
    const bool steady =
        run.usage.size() < 2 || resourcesSteady(console, run.usage[run.usage.size() / 3], run.usage.back());
    if (run.lineFailed)
        return {false, "the line stopped accepting bytes"};
    if (!steady)
        return {false, "memory or descriptors grew during the run"};
    // A run in which the host sent no frame has no losses either, so the last test keeps it from
    // passing.
    if (tally.lostOut + tally.lostIn != 0 || tally.device.received.reordered + tally.host.reordered != 0 ||
        tally.device.received.corrupt + tally.host.corrupt != 0 || framesSent == 0)
        return {false, "frames were lost, reordered or corrupt"};
    return {true, ""};
}

void printVerdict(Console& console, const Verdict& verdict)
{
    if (verdict.clean)
        console.print("PASS: nothing lost, reordered or corrupt\n");
    else
        console.print("FAIL: %s\n", verdict.failure.c_str());
}

nlohmann::ordered_json directionJson(uint64_t bytes, uint64_t frames, uint64_t lost, uint64_t reordered,
                                     uint64_t corrupt)
{
    // The ordered type keeps the keys in the order written here.
    return {{"bytes", bytes}, {"frames", frames}, {"lost", lost}, {"reordered", reordered}, {"corrupt", corrupt}};
}

// The final report as one JSON document, for scripts.
void printJsonReport(Console& console, const std::string& device, const Tally& tally, const HostSender& sender,
                     HostReceiver& receiver, const Timing& timing, double readerCpu, const Verdict& verdict)
{
    const double seconds = timing.total();
    // "seconds" is the traffic time alone, whereas the throughput figures divide by traffic and
    // drain together.
    nlohmann::ordered_json report = {
        {"device", device},
        {"seconds", timing.traffic},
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
        report["latency_ms"] = {{"p50", latencyJson(receiver.latency.percentileMs(0.5))},
                                {"p99", latencyJson(receiver.latency.percentileMs(0.99))},
                                {"max", receiver.latency.worstMs()},
                                {"limit", LatencyHistogram::kLimitMs}};
    }
    report["reader_cpu_ms"] = readerCpu * 1000;
    report["verdict"] = verdict.clean ? "PASS" : "FAIL";
    // The key is present in either case: null for a clean run, the reason otherwise.
    report["failure"] = verdict.failure.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(verdict.failure);
    console.print("%s\n", report.dump(2).c_str());
}

// A rate the line cannot carry still runs (it shows how the link copes with
// a backlog), but not without saying so.
void warnAboveLineRate(double rate)
{
    if (rate > padlinkkit::kLineBytesPerSecond)
        printError("warning: --rate %.0f is more than the line carries (%.0f bytes/s at 1,000,000 baud 8N1); "
                   "frames queue up and latencies grow",
                   rate, padlinkkit::kLineBytesPerSecond);
}

} // namespace

// Returns 0 when the verdict is clean, 1 when it is not, and 2 when the link could not be started.
int runLoopback(const LoopbackOptions& options)
{
    warnAboveLineRate(options.rate);
    Console console;
    padlinkkit::VirtualPeripheral peripheral;
    HostReceiver receiver;
    std::string error;
    // The callback holds receiver by reference, so the link has to be stopped before this function
    // returns. When startLink fails after registering it, startLink has already undone that.
    if (!startLink(peripheral.devicePath(), [&](const char* d, int n) { receiver.onBytes(d, n); }, error)) {
        printError("%s", error.c_str());
        return 2;
    }
    // Streaming starts only once the link is open; frames sent earlier would count as lost with
    // nobody listening.
    peripheral.start({options.rate, options.payload, /*answerFrames=*/false, {}});
    if (!options.json)
        console.print("loopback on %s: %.0f bytes/s each way for %.1f s, %zu-byte frames\n",
                      peripheral.devicePath().c_str(), options.rate, options.seconds,
                      options.payload + padlinkkit::kFrameOverhead);

    HostSender sender(options.rate, options.payload);
    const TrafficRun run = runTraffic(console, options, sender, receiver);
    // The peripheral's sent count must stand still before the drain compares against it. The
    // peripheral itself keeps running, because it still has to receive the host's last frames.
    peripheral.stopStreaming();
    Timing timing;
    // A run stopped before its first pass has an elapsed time of 0, which this raises to a tiny
    // positive value.
    timing.traffic = std::max(run.elapsed, 1e-9);
    drainInFlight(receiver, peripheral, sender, timing);
    // Read while the reader thread still exists, as its entry in /proc goes away with it. Coming
    // after the drain, the figure includes the work done there.
    const double readerCpu = readerCpuSeconds();
    stopLink();
    peripheral.stop();
    console.endProgress();

    // Taken after both sides have stopped, so the report and the verdict work from the same final
    // counts.
    const Tally tally = tallyOf(peripheral, receiver, sender);
    if (options.json) {
        // The JSON document contains the verdict, so it is worked out first. The text form prints
        // the report before it, which puts the memory lines between the figures and the PASS or
        // FAIL line.
        const Verdict verdict = verdictOf(console, tally, run, sender.frames);
        printJsonReport(console, peripheral.devicePath(), tally, sender, receiver, timing, readerCpu, verdict);
        return verdict.clean ? 0 : 1;
    }
    printReport(console, tally, sender, receiver, timing, readerCpu);
    const Verdict verdict = verdictOf(console, tally, run, sender.frames);
    printVerdict(console, verdict);
    return verdict.clean ? 0 : 1;
}

int runPeripheral(const PeripheralCommandOptions& options)
{
    warnAboveLineRate(options.rate);
    Console console;
    padlinkkit::VirtualPeripheral peripheral;
    // The handler uses console by reference; console is declared before peripheral and so is
    // destroyed after it.
    peripheral.start({options.rate, 57, /*answerFrames=*/true, [&](const Frame& frame) {
                          console.print("[%s] dropped frame #%u (%zu payload bytes): bad check byte: got 0x%02x, "
                                        "want 0x%02x\n",
                                        timeStamp().c_str(), frame.sequence, frame.payload.size(), frame.check,
                                        frame.expected);
                      }});
    console.print("virtual peripheral on %s (answers every frame%s); Ctrl-C stops\n", peripheral.devicePath().c_str(),
                  options.rate > 0 ? ", streams frames" : "");
    console.print("try: padlink monitor %s --frame\n", peripheral.devicePath().c_str());
    // This thread only waits here for a stop signal, while the peripheral answers and streams on
    // its own.
    interruptedWithin(-1);
    peripheral.stop();
    // Read after the stop, so the totals printed are final.
    const padlinkkit::PeripheralCounters counters = peripheral.counters();
    console.print("received %llu frames (%llu corrupt), answered %llu\n",
                  static_cast<unsigned long long>(counters.received.frames),
                  static_cast<unsigned long long>(counters.received.corrupt),
                  static_cast<unsigned long long>(counters.answers));
    return 0;
}

} // namespace padlinktool
