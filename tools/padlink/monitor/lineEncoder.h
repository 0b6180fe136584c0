// SPDX-License-Identifier: MIT
#pragma once
// padlink monitor's typed lines turned into the bytes to send: text with the
// chosen line end, hex bytes, or either wrapped in a frame.

#include <cstdint>
#include <string>
#include <vector>

#include "common/commands.h"

namespace padlinktool {

/// "a5 01 ff", "A501FF" or "0xa5,0x01": whitespace, commas and 0x prefixes
/// are separators. False, with what is wrong in `bad`, for anything else.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes, std::string& bad);

// Turns a typed line into the bytes to send; false (with the reason shown)
// when it cannot be sent.
class LineEncoder {
public:
    explicit LineEncoder(const MonitorOptions& options) : options_(options) {}

    bool encode(const std::string& line, std::vector<uint8_t>& bytes);

private:
    void appendLineEnd(std::vector<uint8_t>& bytes) const;
    bool wrapInFrame(std::vector<uint8_t>& bytes);
    // A typed frame with a wrong check byte goes out as typed (testing how a
    // peripheral takes bad frames is legitimate), but not unannounced.
    static void warnOfWrongCheckByte(const std::vector<uint8_t>& bytes);

    const MonitorOptions& options_;
    uint32_t sequence_ = 0;
};

} // namespace padlinktool
