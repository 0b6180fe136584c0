// SPDX-License-Identifier: MIT
#include "loopback/loopbackTraffic.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/link.h"
#include "timestamps.h"

namespace padlinktool {

using Clock = std::chrono::steady_clock;
using padlinkkit::Frame;

void HostReceiver::onBytes(const char* data, int length)
{
    // Taken before the lock, so waiting for a report to finish doesn't count as delivery latency.
    // All frames completed by this chunk share the one arrival time.
    const int64_t arrived = padlinkkit::steadyNanos();
    std::lock_guard<std::mutex> lock(mutex);
    parser.feed(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), [&](const Frame& frame) {
        counter.count(frame);
        // A frame that fails its check is counted, but its send time can't be relied on.
        if (frame.checkOk) {
            latency.add(arrived - padlinkkit::sendTimeOf(frame));
            interval.add(arrived - padlinkkit::sendTimeOf(frame));
        }
    });
}

padlinkkit::SequenceCounter HostReceiver::snapshot()
{
    std::lock_guard<std::mutex> lock(mutex);
    return counter;
}

HostSender::HostSender(double rate, size_t payload) : rate_(rate), payload_(std::max<size_t>(payload, 8)) {}

bool HostSender::sendDue(double elapsed)
{
    const double frameSize = static_cast<double>(payload_ + padlinkkit::kFrameOverhead);
    std::vector<uint8_t> batch;
    // Compares totals since the start, so a late call catches up: 72-byte frames at 7200 bytes/s
    // allow 5 by 0.05 s, and with 3 sent, 2 go now.
    while (static_cast<double>(frames + 1) * frameSize <= elapsed * rate_) {
        padlinkkit::appendStampedFrame(batch, static_cast<uint32_t>(frames), payload_);
        ++frames;
    }
    bytes += batch.size();
    // Nothing due is a success; only a failed send reports the line as failed.
    return batch.empty() || sendAll(batch.data(), batch.size());
}

double Timing::total() const
{
    // The floor keeps later divisions from dividing by zero.
    return std::max(traffic + drain, 1e-9);
}

void drainInFlight(HostReceiver& receiver, const padlinkkit::VirtualPeripheral& peripheral, const HostSender& sender,
                   Timing& timing)
{
    const auto start = Clock::now();
    const auto drainUntil = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(Timing::kDrainLimit));
    // The peripheral must have stopped streaming first, or framesSent keeps moving.
    while (!(timing.drained = receiver.snapshot().frames >= peripheral.counters().framesSent &&
                              peripheral.counters().received.frames >= sender.frames) &&
           Clock::now() < drainUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    timing.drain = std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace padlinktool
