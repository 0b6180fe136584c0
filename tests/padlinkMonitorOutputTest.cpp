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
#include <string>
#include <thread>
#include <vector>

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

// The device side answers every byte at once with the same bytes, as a
// device in echo mode or a quick request/reply protocol does.
class EchoingDevice {
public:
    explicit EchoingDevice(Pty& pty) : pty_(pty), thread_([this] { echo(); }) {}
    ~EchoingDevice()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void echo()
    {
        uint8_t chunk[4096];
        while (!stop_) {
            pollfd ready{pty_.master(), POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
            if (n > 0)
                pty_.send(chunk, static_cast<size_t>(n));
        }
    }

    Pty& pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Where the first dump that holds `marker` begins is a TX line, not an RX one.
bool firstShownAsSent(const std::string& output, const std::string& marker)
{
    const size_t at = output.find(marker);
    if (at == std::string::npos)
        return false;
    const size_t sent = output.rfind("] TX", at);
    const size_t received = output.rfind("] RX", at);
    return sent != std::string::npos && (received == std::string::npos || sent > received);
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
    EchoingDevice device(monitor.pty);
    // One line at a time, each after the reply to the one before.
    for (int line = 0; line < 8; ++line) {
        char marker[8];
        std::snprintf(marker, sizeof marker, "q%02d", line);
        monitor.run->write(marker + std::string(GetParam().lineBytes - 3, '.') + "\n");
        const auto twice = [&](const std::string& out) { return testsupport::countOf(out, marker) >= 2; };
        ASSERT_TRUE(monitor.run->waitForOutput(twice)) << monitor.run->errors();
        EXPECT_TRUE(firstShownAsSent(monitor.run->output(), marker)) << marker;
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
