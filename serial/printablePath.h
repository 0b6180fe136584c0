// SPDX-License-Identifier: MIT
#pragma once
// Device paths in the library's messages. A host passes whatever path it was
// given, and a path may hold any byte but NUL: a line break in one would let
// it add a line of its own ("open port ok") to the messages that hosts and
// their logs read, and an escape sequence would act on the terminal.
// Internal to the library.

#include <cstdio>
#include <string>

namespace padlinkmessages {

namespace printablepath {

// Length of the well-formed UTF-8 sequence at `at`, 0 when it is not one.
inline size_t utf8SequenceLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    unsigned long point = length == 1 ? lead : lead & (0x7fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (byte(i) & 0x3fu);
    }
    static const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

inline void appendEscaped(std::string& out, unsigned char byte)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

} // namespace printablepath

/// `path` with control characters (C0, DEL, C1) and bytes that are not
/// UTF-8 written as \xNN. Everything else, a backslash included, stays as it
/// is, so an ordinary path prints unchanged.
inline std::string printablePath(const std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (size_t at = 0; at < path.size();) {
        const size_t length = printablepath::utf8SequenceLength(path, at);
        const auto lead = static_cast<unsigned char>(path[at]);
        const bool control = length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7f)) ||
                             (length == 2 && lead == 0xc2 && static_cast<unsigned char>(path[at + 1]) < 0xa0);
        const size_t taken = length == 0 ? 1 : length;
        for (size_t i = 0; i < taken; ++i) {
            if (control)
                printablepath::appendEscaped(out, static_cast<unsigned char>(path[at + i]));
            else
                out += path[at + i];
        }
        at += taken;
    }
    return out;
}

} // namespace padlinkmessages
