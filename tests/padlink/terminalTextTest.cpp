// SPDX-License-Identifier: MIT
// monitor's text view: what passes to the terminal and what is escaped, in a
// UTF-8 locale and in any other, with and without colour codes. Each case is
// also fed cut in two at every point, and byte by byte, as reads cut what a
// device sends: a character or colour code cut in two must come out as if
// it had arrived whole.
#include <gtest/gtest.h>

#include <string>

#include "common/terminalText.h"

using padlinktool::TerminalText;

namespace {

// Feeds received bytes to a TerminalText and compares all it returns with the text expected on the
// terminal. Each row sets the locale and colour switches, and one helper joins the results of the
// successive reads with what finish() gives at the end. The parameterised test sends the same
// bytes whole, in two pieces and singly, so one expected string serves every split. A separate
// test looks at the results of take() and finish() one at a time, which the joined string would
// hide.
struct TextCase {
    const char* name;
    bool utf8;
    bool colour;
    std::string received;
    std::string shown;
};

void PrintTo(const TextCase& textCase, std::ostream* out)
{
    *out << textCase.name;
}

// Each call builds its own TerminalText, so bytes held back in one split cannot leak into the
// next.
std::string shownFrom(const TextCase& textCase, const std::vector<std::string>& reads)
{
    TerminalText text(textCase.utf8, textCase.colour);
    std::string shown;
    for (const std::string& read : reads)
        shown += text.take(reinterpret_cast<const uint8_t*>(read.data()), read.size());
    // What take() still holds comes out only here; without it the row ending in "\x1b[31" would
    // lose its tail.
    return shown + text.finish();
}

class PadlinkTextView : public ::testing::TestWithParam<TextCase> {};

} // namespace

TEST_P(PadlinkTextView, ShowsWhatIsSafeWhereverTheReadsCutIt)
{
    const TextCase& textCase = GetParam();
    EXPECT_EQ(shownFrom(textCase, {textCase.received}), textCase.shown);
    // Cuts run from 1 to size - 1, so neither piece is empty: "\xc2\xa0" is cut once, between its
    // two bytes.
    for (size_t cut = 1; cut < textCase.received.size(); ++cut)
        EXPECT_EQ(shownFrom(textCase, {textCase.received.substr(0, cut), textCase.received.substr(cut)}),
                  textCase.shown)
            << "cut after byte " << cut;
    std::vector<std::string> bytes;
    // The count-and-character constructor keeps a NUL as a one-byte read, where a C string would
    // end at it.
    for (const char byte : textCase.received)
        bytes.emplace_back(1, byte);
    EXPECT_EQ(shownFrom(textCase, bytes), textCase.shown) << "byte by byte";
}

TEST(PadlinkTextViewHeld, ACharacterCutOffWaitsForItsRestAndIsEscapedOnlyAtTheEnd)
{
    TerminalText text(true, false);
    const uint8_t first[] = {'c', 'a', 'f', 0xc3};
    EXPECT_EQ(text.take(first, sizeof first), "caf");
    // finish() also drops the held byte: otherwise the 0xa9 fed next would complete 0xc3 to an é
    // instead of being escaped.
    EXPECT_EQ(text.finish(), "\\xc3"); // no more bytes come: not a character
    const uint8_t rest[] = {0xa9, '\n'};
    EXPECT_EQ(text.take(rest, sizeof rest), "\\xa9\n"); // a stray continuation byte on its own
}

// Literals such as "\x9b" "2J" are split because a hex escape swallows every hex digit after it,
// and the NUL is appended as a std::string since a literal converted without a length stops there.
// The valid and invalid rows meet at the limits: ed 9f bf is U+D7FF and passes, ed a0 80 would be
// U+D800 and is escaped; f4 8f bf bf is U+10FFFF, f4 90 80 80 one beyond. The 83-byte colour code
// is escaped although its form is right, while the 11 bytes of "\x1b[38;5;196m" pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkTextView,
    ::testing::Values(
        TextCase{"AsciiTabsAndLineEnds", true, false, "temp\t21.5 C\r\n", "temp\t21.5 C\r\n"},
        TextCase{"C0ControlsAndDel", true, false, std::string("a\x01\x07\x08\x7f", 5) + std::string(1, '\0'),
                 "a\\x01\\x07\\x08\\x7f\\x00"},
        TextCase{"TwoThreeAndFourByteCharacters", true, false, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
        TextCase{"NoBreakSpaceAfterTheC1Range", true, false, "\xc2\xa0", "\xc2\xa0"},
        TextCase{"C1ControlsInUtf8Form", true, false, "\xc2\x80\xc2\x9b" "31m\xc2\x9f",
                 "\\xc2\\x80\\xc2\\x9b" "31m\\xc2\\x9f"},
        TextCase{"RawC1Bytes", true, false, "\x9b" "2J", "\\x9b" "2J"},
        TextCase{"OverlongForms", true, false, "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
                 "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        TextCase{"SurrogatesAndBeyondU10FFFF", true, false, "\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80",
                 "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xf5\\x80"},
        TextCase{"LargestValidPoints", true, false, "\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
        TextCase{"ACharacterCutShortByOtherText", true, false, "\xe2\x82" "A\xc3", "\\xe2\\x82" "A\\xc3"},
        TextCase{"StrayContinuationBytes", true, false, "\x80\xbf" "a", "\\x80\\xbf" "a"},
        TextCase{"Utf8InAnotherLocale", false, false, "caf\xc3\xa9\n", "caf\\xc3\\xa9\n"},
        TextCase{"ColourCodesEscapedByDefault", true, false, "\x1b[1;31mred\x1b[0m", "\\x1b[1;31mred\\x1b[0m"},
        TextCase{"ColourCodesWhenAskedFor", true, true, "\x1b[1;31mred\x1b[0m \x1b[38;5;196m!\x1b[m",
                 "\x1b[1;31mred\x1b[0m \x1b[38;5;196m!\x1b[m"},
        TextCase{"ColourCodesInAnotherLocale", false, true, "\x1b[32mok\x1b[0m\xc3\xa9",
                 "\x1b[32mok\x1b[0m\\xc3\\xa9"},
        TextCase{"OtherEscapeSequencesStayEscapedWithColour", true, true,
                 "\x1b[2J\x1b]0;title\x07\x1b" "c\x1b[?25l", "\\x1b[2J\\x1b]0;title\\x07\\x1bc\\x1b[?25l"},
        TextCase{"AColourCodeCutOffByTheEnd", true, true, "x\x1b[31", "x\\x1b[31"},
        TextCase{"AnOverLongColourCode", true, true, "\x1b[" + std::string(80, '1') + "m",
                 "\\x1b[" + std::string(80, '1') + "m"}),
    [](const ::testing::TestParamInfo<TextCase>& param) { return std::string(param.param.name); });
