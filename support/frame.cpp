// SPDX-License-Identifier: MIT
#include "frame.h"

#include <algorithm>

namespace padlinkkit {

// Builds, checks and parses the serial frames and keeps the loss statistics. Sender and parser
// share one check rule, which leaves out the last byte, so it works both before the check byte is
// filled in and after it arrives. Parsed frames, corrupt ones included, go to a handler, which can
// pass them to the counter.
uint8_t frameCheck(const uint8_t* frame, size_t size)
{
    uint8_t check = 0x37;
    for (size_t i = 0; i + 1 < size; ++i)
        check ^= frame[i];
    return check;
}

bool isOneFrame(const uint8_t* bytes, size_t size)
{
    // The size test comes first so that bytes[5] exists. A payload of 3 makes 10 bytes.
    return size >= kFrameOverhead && bytes[0] == kFrameSync && bytes[5] + kFrameOverhead == size;
}

void appendFrame(std::vector<uint8_t>& out, uint32_t sequence, const uint8_t* payload, size_t length)
{
    // The length must fit one byte; anything beyond 255 bytes is cut off, not split.
    length = std::min(length, kMaxFramePayload);
    const size_t start = out.size();
    out.push_back(kFrameSync);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(sequence >> shift));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), payload, payload + length);
    // A placeholder, since frameCheck skips the last byte.
    out.push_back(0);
    out.back() = frameCheck(out.data() + start, out.size() - start);
}

void FrameParser::feed(const uint8_t* data, size_t size, const Handler& onFrame)
{
    pending_.insert(pending_.end(), data, data + size);
    size_t at = 0;
    Frame frame;
    while (at < pending_.size()) {
        if (pending_[at] != kFrameSync) {
            ++at;
            ++skipped_;
            continue;
        }
        // An incomplete frame stays in pending_ for the next feed.
        if (pending_.size() - at < kFrameHeader)
            break;
        const size_t length = pending_[at + 5];
        const size_t frameSize = kFrameHeader + length + 1;
        if (pending_.size() - at < frameSize)
            break;
        const uint8_t* start = pending_.data() + at;
        frame.sequence = uint32_t(start[1]) | uint32_t(start[2]) << 8 | uint32_t(start[3]) << 16 |
                         uint32_t(start[4]) << 24;
        frame.payload.assign(start + kFrameHeader, start + kFrameHeader + length);
        frame.check = start[frameSize - 1];
        frame.expected = frameCheck(start, frameSize);
        frame.checkOk = frame.check == frame.expected;
        onFrame(frame);
        // A false sync byte may have claimed a real frame as payload, so only one byte is skipped.
        at += frame.checkOk ? frameSize : 1;
        skipped_ += frame.checkOk ? 0 : 1;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void SequenceCounter::count(const Frame& frame)
{
    if (!frame.checkOk) {
        ++corrupt;
        return;
    }
    ++frames;
    bytes += frame.payload.size() + kFrameOverhead;
    // A duplicate lands here too. A late frame does not reduce `lost`.
    if (frame.sequence < nextSequence) {
        ++reordered;
        return;
    }
    // Expecting 5 and getting 8 adds 3, then expects 9.
    lost += frame.sequence - nextSequence;
    nextSequence = frame.sequence + 1;
}

} // namespace padlinkkit
