// SPDX-License-Identifier: MIT
#include "timestamps.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace padlinkkit {

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t sendTimeOf(const Frame& frame)
{
    if (frame.payload.size() < 8)
        return 0;
    int64_t stamp;
    // Copied bytewise because the payload need not be aligned for int64_t. The stamp is in host
    // byte order, so both ends must share it.
    std::memcpy(&stamp, frame.payload.data(), sizeof stamp);
    return stamp;
}

void appendStampedFrame(std::vector<uint8_t>& out, uint32_t sequence, size_t payloadBytes)
{
    uint8_t payload[kMaxFramePayload];
    // Keeps both writes below inside the buffer: a request for 3 gives 8.
    payloadBytes = std::min(std::max<size_t>(payloadBytes, 8), kMaxFramePayload);
    const int64_t now = steadyNanos();
    std::memcpy(payload, &now, sizeof now);
    // The sum wraps to one byte: sequence 250 puts 2 at index 8.
    for (size_t i = 8; i < payloadBytes; ++i)
        payload[i] = static_cast<uint8_t>(sequence + i);
    appendFrame(out, sequence, payload, payloadBytes);
}

} // namespace padlinkkit
