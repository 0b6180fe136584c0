// SPDX-License-Identifier: MIT
#pragma once
// A peripheral that lives on a pseudo-terminal: the host opens devicePath()
// like any serial device, and this side answers and streams frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "timestamps.h"

namespace padlinkkit {

struct PeripheralOptions {
    double streamBytesPerSecond = 0;  ///< frames streamed to the host; 0: none
    size_t payloadBytes = 57;         ///< per streamed frame (64-byte frames)
    bool answerFrames = true;         ///< echo every good frame received
    /// Called on the peripheral's thread for each frame dropped for a wrong
    /// check byte; empty: dropped silently (still counted).
    std::function<void(const Frame&)> onDroppedFrame;
};

/// What the peripheral has seen and sent so far.
struct PeripheralCounters {
    SequenceCounter received;   ///< frames from the host
    uint64_t framesSent = 0;    ///< streamed frames
    uint64_t bytesSent = 0;     ///< all bytes written, answers included
    uint64_t answers = 0;
};

/// Streams time-stamped frames (timestamps.h), so that the host can measure
/// delivery latency, and answers every good frame it receives.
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
