// SPDX-License-Identifier: MIT
#include "common/printable.h"

#include <cstdio>

namespace padlinktool {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when
// it is not one (stray continuation byte, overlong form, surrogate, cut off).
size_t utf8SequenceLength(std::string_view text)
{
    // The text must not be empty, since the lead byte is read before the size is looked at; the
    // loop in printable guarantees that.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || length > text.size())
        return 0;
    // The mask keeps the lead's payload bits: 0x1f, 0x0f and 0x07 for lengths 2, 3 and 4. For 0xc3
    // 0xa9 the lead gives 3, and (3 << 6) | 0x29 is 0xe9.
    unsigned long point = length == 1 ? lead : lead & (0x7fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (byte(i) & 0x3fu);
    }
    // Indexed by length: the lowest code point that needs so many bytes. 0xc0 0xaf decodes to
    // 0x2f, below 0x80, and is refused as overlong.
    static const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned char byte)
{
    // Four characters, such as \x1b, and the terminating zero.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t length = utf8SequenceLength(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        // U+0080..U+009F, the C1 controls, are two bytes starting 0xc2.
        const bool control = length == 1 ? (lead < 0x20 || lead == 0x7f)
                                         : length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
        // Only the offending byte is dropped, so valid text right behind it is still recognised:
        // 0xe2 followed by "A" gives "\xe2A".
        if (length == 0) {
            appendEscaped(out, lead);
            text.remove_prefix(1);
            continue;
        }
        if (control) {
            for (size_t i = 0; i < length; ++i)
                appendEscaped(out, static_cast<unsigned char>(text[i]));
        } else if (lead == '\\') {
            // Doubling the backslash keeps a literal "\x1b" in the input distinct from an escaped
            // byte 0x1b.
            out += "\\\\";
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace padlinktool
