// SPDX-License-Identifier: MIT
#pragma once
// Time-stamped frames: the sender writes its steady-clock time into the first
// 8 payload bytes, so the receiver can measure delivery latency.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame.h"

namespace padlinkkit {

/// 1,000,000 baud with 8N1 framing: ten bit times a byte.
constexpr double kLineBytesPerSecond = 100000.0;

/// The steady clock in nanoseconds.
int64_t steadyNanos();

/// The send time a stamped frame carries; 0 for a payload under 8 bytes.
int64_t sendTimeOf(const Frame& frame);

/// Appends a frame stamped with the time of this call, its payload filled up
/// to `payloadBytes` (at least 8) with a pattern of the sequence number.
void appendStampedFrame(std::vector<uint8_t>& out, uint32_t sequence, size_t payloadBytes);

} // namespace padlinkkit
