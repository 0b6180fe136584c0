// SPDX-License-Identifier: MIT
#include "monitor/lineEncoder.h"

#include <cctype>

#include "common/console.h"
#include "frame.h"
#include "common/printable.h"

namespace padlinktool {

// Builds the bytes of one typed line: encode clears the caller's buffer, fills it from hex digits
// or from the text itself, then adds a line end, wraps it in a frame or checks a frame typed by
// hand. A refusal is printed and returns false. The only state kept between lines is the frame
// sequence number.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes, std::string& bad)
{
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            bad = std::string(1, c);
            return false;
        }
        digits += c;
    }
    // Separators are gone by now, so digits pair across them: "a 5" gives the one byte a5, while
    // "a5 1" has three digits and is refused.
    if (digits.size() % 2 != 0) {
        bad = "odd number of hex digits";
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

bool LineEncoder::encode(const std::string& line, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (options_.hexInput) {
        std::string bad;
        if (!parseHex(line, bytes, bad)) {
            printError("bad hex input '%s': %s; line not sent", printable(line).c_str(), bad.c_str());
            return false;
        }
    } else {
        bytes.assign(line.begin(), line.end());
        // Framed text gets no line end, so the payload is just what was typed.
        if (!options_.frameInput)
            appendLineEnd(bytes);
    }
    if (options_.frameInput)
        return wrapInFrame(bytes);
    if (options_.hexInput)
        warnOfWrongCheckByte(bytes);
    return true;
}

void LineEncoder::appendLineEnd(std::vector<uint8_t>& bytes) const
{
    // Any value but "lf" and "cr" passes both tests and gives CR LF.
    if (options_.eol != "lf")
        bytes.push_back('\r');
    if (options_.eol != "cr")
        bytes.push_back('\n');
}

bool LineEncoder::wrapInFrame(std::vector<uint8_t>& bytes)
{
    // Checked before sequence_ is used, so a refused line takes no number and leaves no gap.
    if (bytes.size() > padlinkkit::kMaxFramePayload) {
        printError("a frame carries at most %zu payload bytes, this line has %zu; line not sent",
                   padlinkkit::kMaxFramePayload, bytes.size());
        return false;
    }
    std::vector<uint8_t> frame;
    padlinkkit::appendFrame(frame, sequence_++, bytes.data(), bytes.size());
    bytes.swap(frame);
    return true;
}

void LineEncoder::warnOfWrongCheckByte(const std::vector<uint8_t>& bytes)
{
    if (!padlinkkit::isOneFrame(bytes.data(), bytes.size()))
        return;
    const uint8_t want = padlinkkit::frameCheck(bytes.data(), bytes.size());
    if (bytes.back() != want)
        printError("warning: this frame's check byte is 0x%02x, want 0x%02x; sending it anyway", bytes.back(),
                   want);
}

} // namespace padlinktool
