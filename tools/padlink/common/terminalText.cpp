// SPDX-License-Identifier: MIT
#include "common/terminalText.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstring>

namespace padlinktool {
namespace {

constexpr size_t kUnfinished = 0; // a sequence that the next bytes may complete
constexpr size_t kInvalid = static_cast<size_t>(-1);

uint8_t at(const std::string& text, size_t i)
{
    return static_cast<uint8_t>(text[i]);
}

// Length of the UTF-8 character at `start`, kUnfinished when the text ends
// inside a valid start of one, kInvalid when it cannot be one: a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF.
size_t utf8Length(const std::string& text, size_t start)
{
    const uint8_t lead = at(text, start);
    const size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                        : lead >= 0xf0 && lead <= 0xf4                                ? 4
                                                                                       : 0;
    if (length == 0)
        return kInvalid;
    // The second byte's range rules out overlong forms, surrogates and
    // points beyond U+10FFFF, so a valid start is known from its first bytes.
    const uint8_t low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    const uint8_t high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    for (size_t i = 1; i < length; ++i) {
        if (start + i >= text.size())
            return kUnfinished;
        const uint8_t byte = at(text, start + i);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf))
            return kInvalid;
    }
    return length;
}

// Length of the colour code (ESC [ digits ; : ... m) at `start`,
// kUnfinished or kInvalid as for utf8Length.
size_t colourCodeLength(const std::string& text, size_t start)
{
    constexpr size_t kLongest = 64; // longer is not a colour code a device sends
    for (size_t i = start + 1; i < text.size() && i - start < kLongest; ++i) {
        const char c = text[i];
        if (i == start + 1) {
            if (c != '[')
                return kInvalid;
        } else if (c == 'm') {
            return i - start + 1;
        } else if (!(c >= '0' && c <= '9') && c != ';' && c != ':') {
            return kInvalid;
        }
    }
    return text.size() - start < kLongest ? kUnfinished : kInvalid;
}

void appendEscaped(std::string& out, uint8_t byte)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

bool passesAsIs(uint8_t byte)
{
    return (byte >= 0x20 && byte < 0x7f) || byte == '\n' || byte == '\r' || byte == '\t';
}

} // namespace

bool localeIsUtf8()
{
    // The user's locale is looked up without becoming the program's: the
    // rest of padlink keeps the "C" locale's character classes.
    const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return false;
    const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
    freelocale(locale);
    return utf8;
}

std::string TerminalText::take(const uint8_t* bytes, size_t size)
{
    pending_.append(reinterpret_cast<const char*>(bytes), size);
    return showPending(false);
}

std::string TerminalText::finish()
{
    return showPending(true);
}

std::string TerminalText::showPending(bool last)
{
    std::string out;
    size_t i = 0;
    while (i < pending_.size()) {
        const uint8_t byte = at(pending_, i);
        size_t length = 1;
        bool shown = passesAsIs(byte);
        if (byte == 0x1b && colour_) {
            length = colourCodeLength(pending_, i);
            shown = length != kInvalid;
        } else if (byte >= 0x80 && utf8_) {
            length = utf8Length(pending_, i);
            // U+0080..U+009F, the C1 controls, are 0xc2 0x80..0x9f.
            shown = length != kInvalid && !(length == 2 && byte == 0xc2 && at(pending_, i + 1) < 0xa0);
        }
        if (length == kUnfinished && !last)
            break; // the rest may come with the next read
        if (length == kUnfinished || length == kInvalid) {
            length = 1; // the first byte escaped; the rest is looked at afresh
            shown = false;
        }
        if (shown) {
            out.append(pending_, i, length);
        } else {
            for (size_t k = i; k < i + length; ++k)
                appendEscaped(out, at(pending_, k));
        }
        i += length;
    }
    pending_.erase(0, i);
    return out;
}

} // namespace padlinktool
