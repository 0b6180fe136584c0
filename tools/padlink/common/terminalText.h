// SPDX-License-Identifier: MIT
#pragma once
// Received bytes as text for a terminal: what the terminal shows as
// characters passes, what it would act on is written as \xNN. Line ends and
// tabs pass; other C0 controls and DEL are escaped. On a UTF-8 terminal valid
// UTF-8 passes, except the C1 controls U+0080..U+009F; on any other terminal,
// and for invalid or overlong sequences, each byte from 0x80 up is escaped.
// Colour codes (ESC [ ... m) pass only when asked for. A character or colour
// code cut between two reads waits for the rest instead of being escaped.

#include <cstddef>
#include <cstdint>
#include <string>

namespace padlinktool {

/// Whether the locale the user set (LC_ALL, LC_CTYPE, LANG) encodes
/// characters as UTF-8: what the terminal is taken to show.
bool localeIsUtf8();

class TerminalText {
public:
    TerminalText(bool utf8, bool colour) : utf8_(utf8), colour_(colour) {}

    /// The text to show for `size` more bytes; an unfinished sequence at
    /// their end is kept for the next call.
    std::string take(const uint8_t* bytes, size_t size);
    /// What is still kept, escaped where it is unfinished: no more bytes come.
    std::string finish();
    /// Whether an unfinished sequence is kept.
    bool holding() const { return !pending_.empty(); }

private:
    // Shows pending_ up to where an unfinished sequence starts (to its end
    // when `last`), and keeps that sequence.
    std::string showPending(bool last);

    const bool utf8_;
    const bool colour_;
    std::string pending_;
};

} // namespace padlinktool
