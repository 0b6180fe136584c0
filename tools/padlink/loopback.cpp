// padlink loopback: the link against the virtual peripheral, frames streamed
// both ways at a set byte rate, then a report of what arrived, how late, and
// what the link cost. Fails (exit 1) when anything was lost, reordered or corrupt.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "frame.h"
#include "link.h"
#include "virtualPeripheral.h"

namespace padlinktool {
namespace {

using Clock = std::chrono::steady_clock;
using padlinkkit::Frame;

// What the host side receives, filled in on the link's reader thread.
struct HostReceiver {
    std::mutex mutex;
    padlinkkit::FrameParser parser;
    padlinkkit::SequenceCounter counter;
    std::vector<int64_t> latencyNs;

    void onBytes(const char* data, int length)
    {
        const int64_t arrived = padlinkkit::steadyNanos();
        std::lock_guard<std::mutex> lock(mutex);
        parser.feed(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), [&](const Frame& frame) {
            counter.count(frame);
            if (frame.checkOk)
                latencyNs.push_back(arrived - padlinkkit::sendTimeOf(frame));
        });
    }
    padlinkkit::SequenceCounter snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counter;
    }
};

// Host-to-peripheral frames, paced by byte budget on the caller's thread.
class HostSender {
public:
    HostSender(double rate, size_t payload) : rate_(rate), payload_(std::max<size_t>(payload, 8)) {}

    // Sends the frames due by `elapsed` seconds; false when the line failed.
    bool sendDue(double elapsed)
    {
        const double frameSize = static_cast<double>(payload_ + padlinkkit::kFrameOverhead);
        std::vector<uint8_t> batch;
        std::vector<uint8_t> payload(payload_);
        while (static_cast<double>(frames + 1) * frameSize <= elapsed * rate_) {
            const int64_t now = padlinkkit::steadyNanos();
            std::memcpy(payload.data(), &now, sizeof now);
            for (size_t i = 8; i < payload.size(); ++i)
                payload[i] = static_cast<uint8_t>(frames * 31 + i);
            padlinkkit::appendFrame(batch, static_cast<uint32_t>(frames), payload.data(), payload.size());
            ++frames;
        }
        bytes += batch.size();
        return batch.empty() || sendAll(batch.data(), batch.size());
    }

    uint64_t frames = 0;
    uint64_t bytes = 0;

private:
    double rate_;
    size_t payload_;
};

double percentileMs(std::vector<int64_t>& samples, double fraction)
{
    if (samples.empty())
        return 0;
    const size_t index = std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return static_cast<double>(samples[index]) / 1e6;
}

void printDirection(Console& console, const char* name, uint64_t bytes, uint64_t frames, uint64_t lost,
                    uint64_t reordered, uint64_t corrupt)
{
    console.print("  %-19s %9llu bytes %7llu frames   lost %llu  reordered %llu  corrupt %llu\n", name,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(lost), static_cast<unsigned long long>(reordered),
                  static_cast<unsigned long long>(corrupt));
}

} // namespace

int runLoopback(const LoopbackOptions& options)
{
    Console console;
    padlinkkit::VirtualPeripheral peripheral;
    HostReceiver receiver;
    std::string error;
    if (!startLink(peripheral.devicePath(), [&](const char* d, int n) { receiver.onBytes(d, n); }, error)) {
        printError("%s", error.c_str());
        return 2;
    }
    peripheral.start({options.rate, options.payload, /*answerFrames=*/false});
    console.print("loopback on %s: %.0f bytes/s each way for %.1f s, %zu-byte frames\n",
                  peripheral.devicePath().c_str(), options.rate, options.seconds,
                  options.payload + padlinkkit::kFrameOverhead);

    HostSender sender(options.rate, options.payload);
    const auto start = Clock::now();
    auto nextProgress = start;
    bool lineFailed = false;
    double elapsed = 0;
    while (!interrupted() && (elapsed = std::chrono::duration<double>(Clock::now() - start).count()) < options.seconds) {
        if (!sender.sendDue(elapsed)) {
            lineFailed = true;
            break;
        }
        if (Clock::now() >= nextProgress) {
            const auto in = receiver.snapshot();
            console.progress("  %4.1f s  out %llu frames  in %llu frames  %.1f kB/s in", elapsed,
                             static_cast<unsigned long long>(sender.frames), static_cast<unsigned long long>(in.frames),
                             static_cast<double>(in.bytes) / elapsed / 1000);
            nextProgress += std::chrono::milliseconds(250);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peripheral.stopStreaming();

    // Let what is in flight arrive before counting it lost.
    const auto drainUntil = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < drainUntil) {
        if (receiver.snapshot().frames >= peripheral.counters().framesSent &&
            peripheral.counters().received.frames >= sender.frames)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double readerCpu = readerCpuSeconds();
    stopLink();
    peripheral.stop();
    console.endProgress();

    const padlinkkit::PeripheralCounters device = peripheral.counters();
    const padlinkkit::SequenceCounter host = receiver.snapshot();
    const uint64_t lostOut = sender.frames - std::min(sender.frames, device.received.frames);
    const uint64_t lostIn = device.framesSent - std::min(device.framesSent, host.frames);
    std::vector<int64_t> latency;
    {
        std::lock_guard<std::mutex> lock(receiver.mutex);
        latency = receiver.latencyNs;
    }
    const double seconds = std::max(elapsed, 1e-9);

    console.print("result after %.1f s:\n", seconds);
    printDirection(console, "host -> peripheral", sender.bytes, device.received.frames, lostOut,
                   device.received.reordered, device.received.corrupt);
    printDirection(console, "peripheral -> host", host.bytes, host.frames, lostIn, host.reordered, host.corrupt);
    console.print("  throughput          %.1f kB/s in, %.1f kB/s out\n", static_cast<double>(host.bytes) / seconds / 1000,
                  static_cast<double>(device.received.bytes) / seconds / 1000);
    const double p50 = percentileMs(latency, 0.50), p99 = percentileMs(latency, 0.99), worst = percentileMs(latency, 1.0);
    console.print("  delivery latency    p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", p50, p99, worst);
    console.print("  link reader CPU     %.0f ms (%.1f %% of one core)\n", readerCpu * 1000, readerCpu / seconds * 100);

    const bool clean = !lineFailed && lostOut + lostIn == 0 && device.received.reordered + host.reordered == 0 &&
                       device.received.corrupt + host.corrupt == 0 && sender.frames > 0;
    if (lineFailed)
        console.print("FAIL: the line stopped accepting bytes\n");
    else
        console.print(clean ? "PASS: nothing lost, reordered or corrupt\n" : "FAIL: frames were lost, reordered or corrupt\n");
    return clean ? 0 : 1;
}

int runPeripheral(const PeripheralCommandOptions& options)
{
    Console console;
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({options.rate, 57, /*answerFrames=*/true});
    console.print("virtual peripheral on %s (answers every frame%s); Ctrl-C stops\n", peripheral.devicePath().c_str(),
                  options.rate > 0 ? ", streams frames" : "");
    console.print("try: padlink monitor %s --frame\n", peripheral.devicePath().c_str());
    while (!interrupted())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peripheral.stop();
    const padlinkkit::PeripheralCounters counters = peripheral.counters();
    console.print("received %llu frames (%llu corrupt), answered %llu\n",
                  static_cast<unsigned long long>(counters.received.frames),
                  static_cast<unsigned long long>(counters.received.corrupt),
                  static_cast<unsigned long long>(counters.answers));
    return 0;
}

} // namespace padlinktool
