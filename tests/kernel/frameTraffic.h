// SPDX-License-Identifier: MIT
#pragma once
// The traffic both ends of a rig's serial line speak inside the guest: the
// guest agent (the link's host) and the USB devices the rig plays
// (usbChip). Each end streams numbered frames of one fill byte at the line
// rate and counts what arrives from the other: the 256 byte values first,
// then frames in sequence.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "timestamps.h"

namespace rigtraffic {

using Clock = std::chrono::steady_clock;

constexpr size_t kStreamPayload = 57; // 64-byte frames
// The payload byte of the peripheral's frames, and of the host's.
constexpr uint8_t kPeripheralFill = 0x5A;
constexpr uint8_t kHostFill = 0x3C;

// What arrived from the other end: the first raw bytes, and frames by
// sequence. Frames filled otherwise than `expectedFill` come from some other
// device (counted as foreign).
class FrameReceiver {
public:
    explicit FrameReceiver(uint8_t expectedFill) : expectedFill_(expectedFill) {}

    void onBytes(const uint8_t* bytes, size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < length && raw_.size() < 256; ++i)
            raw_.push_back(bytes[i]);
        parser_.feed(bytes, length, [this](const padlinkkit::Frame& frame) { count(frame); });
    }

    std::vector<uint8_t> raw()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return raw_;
    }

    // Once the byte values have been checked, and before any frame follows:
    // they are no frames, and a parser that took their 0xA5 for a sync byte
    // would count the frame after them as corrupt.
    void forgetBytesSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parser_ = padlinkkit::FrameParser();
    }

    // Waits up to a minute for the 256 byte values in order; the answer line.
    std::string expectAllByteValues()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (raw().size() < 256 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::vector<uint8_t> got = raw();
        bool inOrder = got.size() == 256;
        for (size_t i = 0; inOrder && i < got.size(); ++i)
            inOrder = got[i] == i;
        if (inOrder)
            forgetBytesSoFar();
        return inOrder ? "bytes ok" : "bytes bad, " + std::to_string(got.size()) + " received";
    }

    std::string report()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream text;
        text << "rx frames=" << frames_ << " first=" << first_ << " last=" << last_ << " gaps=" << gaps_
             << " corrupt=" << corrupt_ << " foreign=" << foreign_;
        return text.str();
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_ = gaps_ = corrupt_ = foreign_ = 0;
        first_ = last_ = 0;
        // The parser keeps its place: a frame the reset cuts in two is still
        // whole on the line, while a parser restarted inside it would hunt
        // for a sync byte and could take a check byte of 0xA5 for one.
    }

private:
    void count(const padlinkkit::Frame& frame)
    {
        if (!frame.checkOk) {
            ++corrupt_;
            return;
        }
        if (std::any_of(frame.payload.begin(), frame.payload.end(), [this](uint8_t b) { return b != expectedFill_; })) {
            ++foreign_;
            return;
        }
        if (frames_ == 0)
            first_ = frame.sequence;
        else if (frame.sequence != last_ + 1)
            ++gaps_;
        last_ = frame.sequence;
        ++frames_;
    }

    const uint8_t expectedFill_;
    std::mutex mutex_;
    std::vector<uint8_t> raw_;
    padlinkkit::FrameParser parser_;
    uint64_t frames_ = 0, gaps_ = 0, corrupt_ = 0, foreign_ = 0;
    uint32_t first_ = 0, last_ = 0;
};

// Sends bytes to the other end; false when they could not all go.
using SendAll = std::function<bool(const uint8_t*, size_t)>;

inline std::vector<uint8_t> allByteValues()
{
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// Numbered frames filled with `fill`, paced at the line rate, from sequence
// `sequence` on, until `keepGoing` says no; the frames due in one pass go in
// one send. Returns the answer line: how many were sent, or where it failed.
inline std::string streamFrames(uint8_t fill, uint32_t& sequence, const std::function<bool()>& keepGoing,
                                const SendAll& sendAll)
{
    const std::vector<uint8_t> payload(kStreamPayload, fill);
    const size_t frameBytes = kStreamPayload + padlinkkit::kFrameOverhead;
    const auto start = Clock::now();
    const uint32_t first = sequence;
    std::vector<uint8_t> frames;
    while (keepGoing()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due =
            first + static_cast<uint32_t>(elapsed * padlinkkit::kLineBytesPerSecond / static_cast<double>(frameBytes));
        frames.clear();
        for (uint32_t next = sequence; next < due; ++next)
            padlinkkit::appendFrame(frames, next, payload.data(), payload.size());
        if (!frames.empty() && !sendAll(frames.data(), frames.size()))
            return "stream failed at frame " + std::to_string(sequence);
        sequence = std::max(sequence, due);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "streamed " + std::to_string(sequence - first);
}

} // namespace rigtraffic
