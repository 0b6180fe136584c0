// SPDX-License-Identifier: MIT
#include "peripheral/replayScript.h"

#include <algorithm>
#include <cstdio>

#include "common/printable.h"

namespace padlinktool {

namespace {

constexpr size_t kShownBytes = 16;

// Up to kShownBytes bytes beginning at from. With size 30 and from 20 it gives bytes 20 to 29,
// since the end is capped at size.
std::vector<uint8_t> slice(const uint8_t* bytes, size_t size, size_t from)
{
    if (from >= size)
        return {};
    return std::vector<uint8_t>(bytes + from, bytes + std::min(size, from + kShownBytes));
}

} // namespace

// Take host bytes at 1.0 s, then device chunks at 1.2 s and 1.5 s: the first chunk is anchored on
// the host with delay 0.2, the second on the first with delay 0.3. Both wait for the same count of
// host bytes.
ReplayScript::ReplayScript(const Capture& capture)
{
    double lastHost = -1;   // time of the host's last chunk, -1: none yet
    double lastDevice = -1; // time of the device's last chunk
    for (const CaptureRecord& record : capture.records) {
        if (!record.event.empty() || record.bytes.empty())
            continue;
        if (record.direction == Direction::sent) {
            hostChunkStarts_.push_back({hostBytes_.size(), {record.line, record.seconds}});
            hostBytes_.insert(hostBytes_.end(), record.bytes.begin(), record.bytes.end());
            lastHost = record.seconds;
            continue;
        }
        DeviceChunk chunk;
        chunk.bytes = record.bytes;
        chunk.afterHostBytes = hostBytes_.size();
        // On equal times the host wins. Before any host chunk lastHost is -1, so the delay runs
        // from the device's last chunk, or from 0 when there is none.
        chunk.anchoredOnHost = lastHost >= 0 && lastHost >= lastDevice;
        chunk.delay = record.seconds - (chunk.anchoredOnHost ? lastHost : std::max(0.0, lastDevice));
        chunk.line = record.line;
        deviceChunks_.push_back(std::move(chunk));
        lastDevice = record.seconds;
    }
}

HostByteOrigin ReplayScript::originOf(size_t offset) const
{
    HostByteOrigin origin;
    // Starts are in rising order, so the last one not above the offset wins: with starts 0, 4 and
    // 9, offset 5 gives the chunk at 4.
    for (const auto& [start, from] : hostChunkStarts_)
        if (start <= offset)
            origin = from;
    return origin;
}

size_t ReplayScript::deviceByteCount() const
{
    size_t count = 0;
    for (const DeviceChunk& chunk : deviceChunks_)
        count += chunk.bytes.size();
    return count;
}

// With "ABCD" expected and "AXYD" sent, one parting comes back, at offset 1: Y continues the run
// and D ends it. The state is kept in members, so a run that spans two reads is reported once.
std::vector<Parting> HostMatcher::take(const uint8_t* bytes, size_t size)
{
    std::vector<Parting> partings;
    for (size_t i = 0; i < size; ++i, ++position_) {
        if (position_ >= expected_.size()) {
            if (!toldBeyondEnd_)
                partings.push_back({position_, {}, slice(bytes, size, i), true});
            toldBeyondEnd_ = everParted_ = true;
            continue;
        }
        if (bytes[i] == expected_[position_]) {
            inDifference_ = false;
            continue;
        }
        if (!inDifference_)
            partings.push_back(
                {position_, slice(expected_.data(), expected_.size(), position_), slice(bytes, size, i), false});
        inDifference_ = everParted_ = true;
    }
    return partings;
}

std::string bytesText(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return "nothing";
    std::string hex;
    for (const uint8_t byte : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%s%02x", hex.empty() ? "" : " ", byte);
        hex += pair;
    }
    return hex + " (\"" + printable(std::string(bytes.begin(), bytes.end())) + "\")";
}

} // namespace padlinktool
