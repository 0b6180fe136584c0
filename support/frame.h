// SPDX-License-Identifier: MIT
#pragma once
// The kit's frame on the serial line, spoken by the virtual peripheral and by
// padlink:
//
//   0xA5 | sequence (4 bytes, little-endian) | length n (1 byte) | n payload bytes | check
//
// The check byte is an XOR of every byte before it, starting from 0x37: the
// same rule as the library's calculateCRC, computed here on its own so that
// a fault in the library's check byte shows up as corrupt frames. Sequence
// numbers make loss and reordering countable rather than guessed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace padlinkkit {

constexpr uint8_t kFrameSync = 0xA5;
constexpr size_t kFrameHeader = 6;          // sync, sequence, length
constexpr size_t kFrameOverhead = kFrameHeader + 1;
constexpr size_t kMaxFramePayload = 255;

/// The check byte of a frame of `size` bytes: XOR of all but its last byte,
/// from 0x37.
uint8_t frameCheck(const uint8_t* frame, size_t size);

/// Whether `size` bytes are exactly one frame by their shape: the sync byte
/// and a length byte that matches the size (the check byte is not judged).
bool isOneFrame(const uint8_t* bytes, size_t size);

/// Appends one frame carrying `payload` to `out`.
void appendFrame(std::vector<uint8_t>& out, uint32_t sequence, const uint8_t* payload, size_t length);

struct Frame {
    uint32_t sequence = 0;
    std::vector<uint8_t> payload;
    bool checkOk = false;
    uint8_t check = 0;    // as received
    uint8_t expected = 0; // as computed
};

/// Cuts a byte stream into frames, whatever the chunk boundaries. Bytes
/// outside frames are skipped; after a frame whose check byte is wrong it
/// hunts for the next sync byte just after that frame's start.
class FrameParser {
public:
    using Handler = std::function<void(const Frame&)>;

    void feed(const uint8_t* data, size_t size, const Handler& onFrame);

    /// Bytes skipped so far: those outside frames and the sync bytes of
    /// frames whose check byte was wrong.
    uint64_t skipped() const { return skipped_; }

private:
    std::vector<uint8_t> pending_;
    uint64_t skipped_ = 0;
};

/// Counts frames by sequence number: lost (gaps), reordered (behind the
/// expected number), corrupt (wrong check byte).
class SequenceCounter {
public:
    void count(const Frame& frame);

    uint64_t frames = 0;    // good frames
    uint64_t bytes = 0;     // of good frames, overhead included
    uint64_t lost = 0;
    uint64_t reordered = 0;
    uint64_t corrupt = 0;
    uint32_t nextSequence = 0;
};

} // namespace padlinkkit
