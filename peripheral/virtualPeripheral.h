#pragma once
// A peripheral that lives on a pseudo-terminal: the host opens devicePath()
// like any serial device, and this side answers and streams frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"

namespace padlinkkit {

/// 1,000,000 baud with 8N1 framing: ten bit times a byte.
constexpr double kLineBytesPerSecond = 100000.0;

struct PeripheralOptions {
    double streamBytesPerSecond = 0;  ///< frames streamed to the host; 0: none
    size_t payloadBytes = 57;         ///< per streamed frame (64-byte frames)
    bool answerFrames = true;         ///< echo every good frame received
};

/// What the peripheral has seen and sent so far.
struct PeripheralCounters {
    SequenceCounter received;   ///< frames from the host
    uint64_t framesSent = 0;    ///< streamed frames
    uint64_t bytesSent = 0;     ///< all bytes written, answers included
    uint64_t answers = 0;
};

/// Streamed frames carry their send time (steady clock, nanoseconds) in the
/// first 8 payload bytes, so the receiver can measure delivery latency.
int64_t sendTimeOf(const Frame& frame);
int64_t steadyNanos();

/// Appends a frame stamped with the time of this call, its payload filled up
/// to `payloadBytes` (at least 8) with a pattern of the sequence number.
void appendStampedFrame(std::vector<uint8_t>& out, uint32_t sequence, size_t payloadBytes);

class VirtualPeripheral {
public:
    VirtualPeripheral();
    ~VirtualPeripheral();
    VirtualPeripheral(const VirtualPeripheral&) = delete;
    VirtualPeripheral& operator=(const VirtualPeripheral&) = delete;

    /// The terminal side, for the host to open.
    const std::string& devicePath() const { return path_; }

    void start(const PeripheralOptions& options);
    /// Stops streaming new frames; answering goes on.
    void stopStreaming() { streaming_ = false; }
    /// Ends the peripheral's thread.
    void stop();

    PeripheralCounters counters() const;

private:
    void run();
    void receive();
    void streamDue(std::chrono::steady_clock::time_point startedAt);
    void flush();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    PeripheralOptions options_;
    std::atomic<bool> running_{false};
    std::atomic<bool> streaming_{false};
    std::thread thread_;
    FrameParser parser_;
    std::vector<uint8_t> outbox_;
    uint32_t nextSequence_ = 0;
    uint32_t answerSequence_ = 0;
    mutable std::mutex countersMutex_;
    PeripheralCounters counters_;
};

} // namespace padlinkkit
