// SPDX-License-Identifier: MIT
#pragma once
// A capture read as the device's part in a conversation: what the host is
// expected to send, all of it in one stream, and each chunk the device
// answered with, placed after so many of the host's bytes and timed from
// what came just before it in the capture (the host's last chunk or the
// device's own chunk before).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/captureFile.h"

namespace padlinktool {

struct DeviceChunk {
    std::vector<uint8_t> bytes;
    size_t afterHostBytes = 0; ///< sent once the host has sent this many bytes
    /// Seconds from its anchor to it in the capture: from the host's chunk that
    /// completed afterHostBytes when that came later than the device's chunk
    /// before, else from that chunk (or from the start, for the first).
    double delay = 0;
    bool anchoredOnHost = false;
    size_t line = 0;
};

/// Where the host's byte at an offset of the expected stream came from.
struct HostByteOrigin {
    size_t line = 0;
    double seconds = 0;
};

class ReplayScript {
public:
    explicit ReplayScript(const Capture& capture);

    const std::vector<uint8_t>& hostBytes() const { return hostBytes_; }
    const std::vector<DeviceChunk>& deviceChunks() const { return deviceChunks_; }
    /// The capture line and time of the expected host byte at `offset`.
    HostByteOrigin originOf(size_t offset) const;
    size_t deviceByteCount() const;

private:
    std::vector<uint8_t> hostBytes_;
    std::vector<DeviceChunk> deviceChunks_;
    std::vector<std::pair<size_t, HostByteOrigin>> hostChunkStarts_; // offset, origin
};

/// What a difference between the host and the capture's host looks like.
struct Parting {
    size_t offset = 0;              ///< of the first byte that differs, from 0
    std::vector<uint8_t> expected;  ///< from there, up to 16 bytes
    std::vector<uint8_t> got;       ///< from there, what this read brought, up to 16 bytes
    bool beyondEnd = false;         ///< the host sent more than the capture's host did
};

/// Follows the host's bytes along the expected stream. A byte that differs
/// still counts as the host's next byte, so that the replay can go on.
class HostMatcher {
public:
    explicit HostMatcher(const std::vector<uint8_t>& expected) : expected_(expected) {}

    /// Takes a read; returns where the host parts from the capture in it,
    /// for the first byte of each run of differing bytes (a run ends with a
    /// byte that matches), and for the first byte beyond the end.
    std::vector<Parting> take(const uint8_t* bytes, size_t size);
    /// The host's bytes taken so far.
    size_t position() const { return position_; }
    bool parted() const { return everParted_; }

private:
    const std::vector<uint8_t>& expected_;
    size_t position_ = 0;
    bool inDifference_ = false;
    bool everParted_ = false;
    bool toldBeyondEnd_ = false;
};

/// "41 42 0a (\"AB\\n\")": bytes in hex with their text.
std::string bytesText(const std::vector<uint8_t>& bytes);

} // namespace padlinktool
