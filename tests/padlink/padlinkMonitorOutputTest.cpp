// SPDX-License-Identifier: MIT
// What padlink monitor shows and logs, run as a user runs it with a
// pseudo-terminal playing the device: a log that cannot be written, what was
// sent shown before the reply it caused, and a character cut off at the end
// of what came, shown after a pause rather than held for a byte that may
// never come.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/echoingDevice.h"
#include "support/padlinkTool.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::padlink;
using testsupport::Process;
using testsupport::Pty;

namespace {

// A monitor on a pseudo-terminal whose master side the test plays.
struct MonitorOnPty {
    explicit MonitorOnPty(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"monitor", pty.path()});
        run = padlink(options, true);
        started = run->waitForText("monitoring " + pty.path());
    }
    Pty pty;
    std::unique_ptr<Process> run;
    bool started = false;
};

// What the hex dump says arrived from `from` on: the sum of its "RX N bytes" lines.
size_t bytesShownReceived(const std::string& output, size_t from)
{
    size_t sum = 0;
    for (size_t at = output.find("] RX ", from); at != std::string::npos; at = output.find("] RX ", at + 1))
        sum += std::strtoul(output.c_str() + at + 5, nullptr, 10);
    return sum;
}

// The first line that shows sent or received bytes from `from` on is a TX line.
bool firstShownIsSent(const std::string& output, size_t from)
{
    const size_t sent = output.find("] TX", from);
    const size_t received = output.find("] RX", from);
    return sent != std::string::npos && sent < received;
}

} // namespace

TEST(PadlinkMonitorLog, AFailedWriteIsSaidAndEndsWithAFailingStatus)
{
    MonitorOnPty monitor({"--log", "/dev/full"});
    ASSERT_TRUE(monitor.started) << monitor.run->errors();
    // The link discards what came before it opened the port: send until shown.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        monitor.pty.send("x", 1);
        return monitor.run->waitForText("RX", std::chrono::milliseconds(100));
    }));
    ASSERT_TRUE(monitor.run->waitForOutput([&](const std::string&) {
        return monitor.run->errors().find("cannot write the log") != std::string::npos;
    })) << monitor.run->errors();
    monitor.pty.send("more", 4); // the display goes on
    EXPECT_TRUE(monitor.run->waitForText("|more|")) << monitor.run->output();
    EXPECT_EQ(monitor.run->stop(SIGINT), 1);
    EXPECT_EQ(testsupport::countOf(monitor.run->errors(),
                                   "padlink: cannot write the log /dev/full: No space left on device; received "
                                   "bytes are no longer logged (the display goes on)\n"),
              1)
        << monitor.run->errors();
}

struct SentFirstCase {
    const char* name;
    std::vector<std::string> options;
    size_t lineBytes; // a long line is still going out when the reply to its start comes
};

void PrintTo(const SentFirstCase& view, std::ostream* out)
{
    *out << view.name;
}

class PadlinkMonitorSentFirst : public ::testing::TestWithParam<SentFirstCase> {};

TEST_P(PadlinkMonitorSentFirst, EachLineShowsBeforeTheReplyItCaused)
{
    MonitorOnPty monitor(GetParam().options);
    ASSERT_TRUE(monitor.started) << monitor.run->errors();
    testsupport::EchoingDevice device(monitor.pty);
    const bool frames = GetParam().options.size() > 1;
    // One line at a time, each once the whole reply to the one before is shown.
    for (int line = 0; line < 8; ++line) {
        const size_t from = monitor.run->output().size();
        const std::string text = "q" + std::string(GetParam().lineBytes - 1, '.') + "\n";
        monitor.run->write(text);
        const auto replied = [&](const std::string& out) {
            return frames ? out.find("] RX frame", from) != std::string::npos
                          : bytesShownReceived(out, from) >= text.size();
        };
        ASSERT_TRUE(monitor.run->waitForOutput(replied)) << monitor.run->errors();
        EXPECT_TRUE(firstShownIsSent(monitor.run->output(), from)) << "line " << line;
    }
    monitor.run->closeStdin();
    EXPECT_EQ(monitor.run->wait(), 0) << monitor.run->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Views, PadlinkMonitorSentFirst,
    ::testing::Values(SentFirstCase{"HexDumpShortLines", {}, 3}, SentFirstCase{"HexDumpLongLines", {}, 60000},
                      SentFirstCase{"Frames", {"--show", "frames", "--frame"}, 3}),
    [](const ::testing::TestParamInfo<SentFirstCase>& param) { return std::string(param.param.name); });

TEST(PadlinkMonitorHexInput, AnEmptyLineSendsNothingAndShowsNoTransmission)
{
    MonitorOnPty monitor({"--hex", "--reply-wait", "0"});
    ASSERT_TRUE(monitor.started) << monitor.run->errors();
    monitor.run->write("\n01 02\n\n");
    monitor.run->closeStdin();
    EXPECT_EQ(monitor.run->wait(), 0) << monitor.run->errors();
    EXPECT_EQ(monitor.pty.drain(), (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(testsupport::countOf(monitor.run->output(), "] TX "), 1) << monitor.run->output();
    EXPECT_EQ(monitor.run->output().find("TX 0 bytes"), std::string::npos) << monitor.run->output();
}

TEST(PadlinkMonitorText, ACharacterCutOffIsShownEscapedAfterAPause)
{
    Pty pty;
    Process run({PADLINK_TOOL, "monitor", pty.path(), "--show", "text"}, Process::Options{{"LC_ALL=C.UTF-8"}, "", true});
    ASSERT_TRUE(run.waitForText("monitoring")) << run.errors();
    // The link discards what came before it opened the port: send until shown.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        pty.send("a", 1);
        return run.waitForText("a", std::chrono::milliseconds(100));
    }));
    pty.send("bc\xc3", 3); // the first byte of a two-byte character, and nothing more
    EXPECT_TRUE(run.waitForText("bc\\xc3")) << run.output();
    pty.send("\xa9!", 2); // its rest, late: a stray byte now, not the character
    EXPECT_TRUE(run.waitForText("\\xa9!")) << run.output();
    EXPECT_EQ(run.output().find("\xc3\xa9"), std::string::npos) << run.output();
    EXPECT_EQ(run.stop(SIGINT), 0) << run.errors();
}
