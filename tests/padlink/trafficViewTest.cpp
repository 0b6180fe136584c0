// SPDX-License-Identifier: MIT
// The traffic as monitor and tap show it, in-process: the stamp of each
// chunk in every view (hex, text, frames) and every form (time of day,
// seconds since the start, since the chunk before), each with its direction;
// in the text view a stamp starts each line, a line that arrives in pieces
// stays whole, and a line of the other direction starts on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/stampClock.h"
#include "common/trafficView.h"
#include "frame.h"

using padlinktool::Direction;
using padlinktool::Moment;
using padlinktool::StampForm;
using padlinktool::TrafficView;
using padlinktool::TrafficViewOptions;

namespace {

struct Chunk {
    Direction direction;
    std::string bytes;
};

std::string frameBytes(uint32_t sequence, const std::string& payload)
{
    std::vector<uint8_t> frame;
    padlinkkit::appendFrame(frame, sequence, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return std::string(frame.begin(), frame.end());
}

// Chunks come 1.0, 1.5, 2.0 and 2.5 s after the start. In the expected
// lines, S0..S3 stand for the stamps of the four chunks.
struct ViewCase {
    const char* name;
    const char* show;
    std::vector<Chunk> chunks;
    std::string expected; // the text view: all of it; the others: their lines that start with '['
};

const std::string kFrame = frameBytes(7, "abc");

const ViewCase kViews[] = {
    {"text", "text",
     {{Direction::received, "hel"}, {Direction::received, "lo\r\nwor"}, {Direction::received, "ld\r\n"},
      {Direction::sent, "ok\r\n"}},
     "[S0] RX hello\r\n[S1] RX world\r\n[S3] TX ok\r\n"},
    {"hex", "hex",
     {{Direction::received, "hel"}, {Direction::received, "lo\r\nwor"}, {Direction::received, "ld\r\n"},
      {Direction::sent, "ok\r\n"}},
     "[S0] RX 3 bytes\n[S1] RX 7 bytes\n[S2] RX 4 bytes\n[S3] TX 4 bytes\n"},
    {"frames", "frames",
     {{Direction::received, kFrame.substr(0, 4)}, {Direction::received, kFrame.substr(4)},
      {Direction::received, "xx"}, {Direction::sent, frameBytes(1, "hi")}},
     "[S1] RX frame #7 ok, 3 payload bytes\n[S2] RX 2 bytes outside frames\n[S3] TX frame #1 ok, 2 payload bytes\n"},
};

struct FormCase {
    const char* name;
    StampForm form;
};

const FormCase kForms[] = {{"time", StampForm::timeOfDay}, {"elapsed", StampForm::elapsed}, {"delta", StampForm::delta}};

Moment momentAfter(const Moment& start, double seconds)
{
    const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    return {start.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset),
            start.steady + offset};
}

std::string stampText(StampForm form, const Moment& start, int chunk)
{
    static const char* const elapsed[] = {"1.000", "1.500", "2.000", "2.500"};
    if (form == StampForm::elapsed)
        return elapsed[chunk];
    if (form == StampForm::delta)
        return chunk == 0 ? "+1.000" : "+0.500";
    return padlinktool::timeOfDay(momentAfter(start, 1.0 + 0.5 * chunk).wall);
}

std::string withStamps(std::string text, StampForm form, const Moment& start)
{
    for (int chunk = 0; chunk < 4; ++chunk) {
        const std::string placeholder = "S" + std::to_string(chunk);
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
            text.replace(at, placeholder.size(), stampText(form, start, chunk));
    }
    return text;
}

std::string stampedLines(const std::string& shown)
{
    std::istringstream lines(shown);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '[')
            kept += line + "\n";
    return kept;
}

void PrintTo(const ViewCase& view, std::ostream* out)
{
    *out << view.name;
}

void PrintTo(const FormCase& form, std::ostream* out)
{
    *out << form.name;
}

class PadlinkTrafficView : public ::testing::TestWithParam<std::tuple<ViewCase, FormCase>> {};

} // namespace

TEST_P(PadlinkTrafficView, StampsEachChunkWithItsDirection)
{
    const auto& [view, form] = GetParam();
    const Moment start = Moment::now();
    std::string shown;
    TrafficViewOptions options;
    options.show = view.show;
    options.stamps = form.form;
    TrafficView traffic(options, [&](const std::string& text) { shown += text; }, start);
    for (size_t i = 0; i < view.chunks.size(); ++i) {
        const Chunk& chunk = view.chunks[i];
        traffic.show(chunk.direction, reinterpret_cast<const uint8_t*>(chunk.bytes.data()), chunk.bytes.size(),
                     momentAfter(start, 1.0 + 0.5 * static_cast<double>(i)));
    }
    traffic.finish();
    const std::string expected = withStamps(view.expected, form.form, start);
    EXPECT_EQ(std::string(view.show) == "text" ? shown : stampedLines(shown), expected) << shown;
}

INSTANTIATE_TEST_SUITE_P(ViewsAndForms, PadlinkTrafficView,
                         ::testing::Combine(::testing::ValuesIn(kViews), ::testing::ValuesIn(kForms)),
                         [](const auto& param) {
                             return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
                         });

// A line whose pieces come with other traffic between them: a line of the
// host's ends the device's unfinished one (it is shown on a line of its own),
// and a character cut between reads is never split by a stamp.
TEST(PadlinkTrafficViewText, KeepsCharactersAndLinesWholeAcrossReads)
{
    const Moment start = Moment::now();
    std::string shown;
    TrafficViewOptions options;
    options.show = "text";
    options.stamps = StampForm::elapsed;
    options.utf8 = true;
    TrafficView traffic(options, [&](const std::string& text) { shown += text; }, start);
    const auto show = [&](Direction direction, const std::string& bytes, double at) {
        traffic.show(direction, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), momentAfter(start, at));
    };
    show(Direction::received, "caf\xc3", 1.0); // é cut in two
    show(Direction::received, "\xa9 ", 1.5);
    show(Direction::received, "au lait\n", 2.0);
    show(Direction::received, "prompt> ", 2.5);
    show(Direction::sent, "ls\n", 3.0);
    traffic.finish();
    EXPECT_EQ(shown, "[1.000] RX caf\xc3\xa9 au lait\n[2.500] RX prompt> \n[3.000] TX ls\n");
}

// Without a form the views stay as they were: the hex view stamps the time of
// day, and the text view shows the received text unstamped and not what was
// sent (the user sees what they typed).
TEST(PadlinkTrafficViewText, WithoutStampsShowsOnlyTheReceivedText)
{
    std::string shown;
    TrafficViewOptions options;
    options.show = "text";
    TrafficView traffic(options, [&](const std::string& text) { shown += text; });
    traffic.show(Direction::received, reinterpret_cast<const uint8_t*>("hello\n"), 6, Moment::now());
    traffic.show(Direction::sent, reinterpret_cast<const uint8_t*>("typed\n"), 6, Moment::now());
    EXPECT_EQ(shown, "hello\n");
}
