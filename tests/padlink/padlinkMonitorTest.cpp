// SPDX-License-Identifier: MIT
// padlink monitor, peripheral and loopback run as a user runs them, with a
// pseudo-terminal (or the virtual peripheral) playing the device: piped input,
// the views, line endings, the log, a device that goes away and comes back,
// and the warnings for frames and rates the line cannot take.
#include <gtest/gtest.h>

#include <locale.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "frame.h"
#include "loopback/latencyHistogram.h"
#include "support/padlinkTool.h"
#include "support/process.h"
#include "support/pluggableDevice.h"
#include "support/pty.h"
#include "virtualPeripheral.h"

using testsupport::padlink;
using testsupport::Process;
using testsupport::Pty;
using testsupport::waitUntil;

namespace {

std::string textOf(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A monitor on a pseudo-terminal whose master side the test plays.
struct MonitorOnPty {
    explicit MonitorOnPty(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"monitor", pty.path()});
        run = padlink(options, true); // the test types into it
        started = run->waitForText("monitoring " + pty.path());
    }
    Pty pty;
    std::unique_ptr<Process> run;
    bool started = false;
};

} // namespace

TEST(PadlinkMonitorInput, LinesPipedTogetherAreSentTogetherWhileInputStaysOpen)
{
    MonitorOnPty monitor;
    ASSERT_TRUE(monitor.started) << monitor.run->errors();
    // As `(printf 'aaa\nbbb\n'; sleep 600) | padlink monitor ...`: both lines
    // in one write, and the writer keeps its end open.
    monitor.run->write("aaa\nbbb\n");
    EXPECT_EQ(textOf(monitor.pty.receive(8)), "aaa\nbbb\n");
    monitor.run->closeStdin();
    EXPECT_EQ(monitor.run->wait(), 0) << monitor.run->errors();
}

TEST(PadlinkMonitorInput, ALastLineWithoutLineEndIsSentAtEndOfInput)
{
    MonitorOnPty monitor({"--reply-wait", "0"});
    ASSERT_TRUE(monitor.started);
    monitor.run->write("one\ntwo");
    monitor.run->closeStdin();
    EXPECT_EQ(monitor.run->wait(), 0);
    EXPECT_EQ(textOf(monitor.pty.drain()), "one\ntwo\n");
}

TEST(PadlinkMonitorInput, ALineOverTheLimitIsNotSentAndTheLinesAfterItAre)
{
    // A line holds at most 65536 bytes; input without line ends (a binary
    // file, /dev/zero) must not fill the memory. The rest of a longer line is
    // skipped up to its line end, or up to the end of input.
    MonitorOnPty monitor({"--show", "text", "--reply-wait", "0"});
    ASSERT_TRUE(monitor.started) << monitor.run->errors();
    const std::string longest(65536, 'a');
    std::thread typist([&] { // while the test takes what is sent
        try {
            monitor.run->write("first\n" + longest + "\n" + std::string(200000, 'b') + "\nlast\n" +
                               std::string(100000, 'c'));
        } catch (const std::exception&) { // the program ended early: judged below
        }
        monitor.run->closeStdin();
    });
    const std::string sent = "first\n" + longest + "\nlast\n";
    const std::string got = textOf(monitor.pty.receive(sent.size()));
    typist.join();
    EXPECT_TRUE(got == sent) << got.size() << " bytes sent, want " << sent.size();
    EXPECT_EQ(monitor.run->wait(), 1);
    EXPECT_EQ(testsupport::countOf(monitor.run->errors(), "padlink: line too long (over 65536 bytes), not sent\n"), 2)
        << monitor.run->errors();
    EXPECT_EQ(textOf(monitor.pty.drain()), "");
}

struct EolCase {
    const char* eol;
    const char* sent;
};

class PadlinkMonitorEol : public ::testing::TestWithParam<EolCase> {};

TEST_P(PadlinkMonitorEol, EndsEachTypedLineAsAsked)
{
    // A CRLF line from a file counts as one line: --eol alone decides the ending.
    MonitorOnPty monitor({"--eol", GetParam().eol});
    ASSERT_TRUE(monitor.started);
    monitor.run->write("ab\ncd\r\n");
    monitor.run->closeStdin();
    EXPECT_EQ(monitor.run->wait(), 0);
    EXPECT_EQ(textOf(monitor.pty.drain()), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Endings, PadlinkMonitorEol,
                         ::testing::Values(EolCase{"lf", "ab\ncd\n"}, EolCase{"cr", "ab\rcd\r"},
                                           EolCase{"crlf", "ab\r\ncd\r\n"}),
                         [](const ::testing::TestParamInfo<EolCase>& param) { return std::string(param.param.eol); });

TEST(PadlinkMonitorOpen, KeepsTheDeviceOpenFromItsCheckUntilTheLinkHasIt)
{
    // Opens and closes of the device node, in order: padlink's own check must
    // not close the device before the link has opened it (that close would
    // drop DTR, which resets many boards). The kernel merges repeated
    // identical events, so only the order is judged: no open after a close.
    Pty pty;
    const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, pty.path().c_str(), IN_OPEN | IN_CLOSE), 0);
    auto run = padlink({"monitor", pty.path()}, true);
    ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
    run->closeStdin();
    ASSERT_EQ(run->wait(), 0);

    std::string order; // 'o' for an open, 'c' for a close
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(events, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            order += (event->mask & IN_OPEN) != 0 ? 'o' : 'c';
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(events);
    EXPECT_TRUE(std::regex_match(order, std::regex("o+c+"))) << order;
}

TEST(PadlinkMonitorOpen, APortThatAnotherProgramLockedIsExplained)
{
    // Another program holds the port with a lock, as the link itself locks
    // the ports it opens.
    Pty pty;
    const int held = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    auto run = padlink({"monitor", pty.path()}, true);
    run->waitForOutput([](const std::string& out) { return out.find("monitoring") != std::string::npos; });
    const bool monitoring = run->output().find("monitoring") != std::string::npos;
    close(held);
    if (monitoring)
        GTEST_SKIP() << "this build of the library does not lock its port";
    EXPECT_EQ(run->wait(), 2);
    EXPECT_NE(run->errors().find("held by " + std::to_string(getpid())), std::string::npos) << run->errors();
    EXPECT_EQ(testsupport::countOf(run->errors(), "held by"), 1) << run->errors(); // padlink's, not the library's too
}

TEST(PadlinkMonitorViews, TextShowsReceivedTextWithControlBytesEscaped)
{
    MonitorOnPty monitor({"--show", "text"});
    ASSERT_TRUE(monitor.started);
    monitor.pty.send(std::string("temp 21.5 C\x1b[2J\x01\n").data(), 17);
    EXPECT_TRUE(monitor.run->waitForText("temp 21.5 C\\x1b[2J\\x01\n")) << monitor.run->output();
    EXPECT_EQ(monitor.run->output().find("RX"), std::string::npos); // no dump
    EXPECT_EQ(monitor.run->stop(SIGINT), 0);
}

struct LocaleTextCase {
    const char* name;
    const char* locale;   // LC_ALL for the program
    bool colour;          // --colour
    std::string first;    // sent first; the program shows `firstShown` of it
    std::string firstShown;
    std::string second;   // sent once that shows
    std::string shown;    // all that shows
};

void PrintTo(const LocaleTextCase& text, std::ostream* out)
{
    *out << text.name;
}

class PadlinkMonitorTextLocale : public ::testing::TestWithParam<LocaleTextCase> {};

TEST_P(PadlinkMonitorTextLocale, PassesWhatTheTerminalShowsAsCharacters)
{
    const LocaleTextCase& text = GetParam();
    // A minimal system (a board's initramfs) may lack the locale's files.
    if (const locale_t wanted = newlocale(LC_CTYPE_MASK, text.locale, nullptr))
        freelocale(wanted);
    else
        GTEST_SKIP() << "the locale " << text.locale << " is not installed here";
    Pty pty;
    std::vector<std::string> argv{PADLINK_TOOL, "monitor", pty.path(), "--show", "text"};
    if (text.colour)
        argv.push_back("--colour");
    Process run(argv, {{std::string("LC_ALL=") + text.locale}, "", true});
    ASSERT_TRUE(run.waitForText("monitoring")) << run.errors();
    const size_t start = run.output().size();
    const auto shownSinceStart = [&](const std::string& want) {
        return run.waitForOutput([&](const std::string& out) { return out.compare(start, std::string::npos, want) == 0; });
    };
    pty.send(text.first.data(), text.first.size());
    ASSERT_TRUE(shownSinceStart(text.firstShown)) << run.output().substr(start);
    pty.send(text.second.data(), text.second.size()); // a read of its own: the first was shown
    EXPECT_TRUE(shownSinceStart(text.shown)) << run.output().substr(start);
    EXPECT_EQ(run.stop(SIGINT), 0) << run.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Locales, PadlinkMonitorTextLocale,
    ::testing::Values(
        LocaleTextCase{"Utf8CharacterCutBetweenReads", "C.UTF-8", false, "caf\xc3", "caf", "\xa9 \xe2\x82\xac\n",
                       "caf\xc3\xa9 \xe2\x82\xac\n"},
        LocaleTextCase{"Utf8C1ControlAndInvalidBytes", "C.UTF-8", false, "a\xc2\x9b" "2J ", "a\\xc2\\x9b" "2J ",
                       "\xc0\xaf\n", "a\\xc2\\x9b" "2J \\xc0\\xaf\n"},
        LocaleTextCase{"ColourCodesWithColour", "C.UTF-8", true, "\x1b[31mred", "\x1b[31mred", "\x1b[0m\x1b[2J\n",
                       "\x1b[31mred\x1b[0m\\x1b[2J\n"},
        LocaleTextCase{"ColourCodesEscapedByDefault", "C.UTF-8", false, "\x1b[31mred", "\\x1b[31mred", "\n",
                       "\\x1b[31mred\n"},
        LocaleTextCase{"AnotherLocaleEscapesEveryByteOver0x7f", "C", false, "caf\xc3", "caf\\xc3", "\xa9\n",
                       "caf\\xc3\\xa9\n"}),
    [](const ::testing::TestParamInfo<LocaleTextCase>& param) { return std::string(param.param.name); });

TEST(PadlinkMonitorKeys, RefusesWithoutATerminalOnStandardInput)
{
    Pty pty;
    for (const bool pipe : {true, false}) { // a pipe, then /dev/null
        auto run = padlink({"monitor", pty.path(), "--keys"}, pipe);
        EXPECT_EQ(run->wait(), 2) << pipe;
        EXPECT_NE(run->errors().find("--keys sends keys as they are typed and needs a terminal on standard input"),
                  std::string::npos)
            << run->errors();
        EXPECT_EQ(run->output(), ""); // not started
    }
}

TEST(PadlinkMonitorViews, FramesShowsEachFrameAndCountsBytesOutsideThem)
{
    MonitorOnPty monitor({"--show", "frames"});
    ASSERT_TRUE(monitor.started);
    std::vector<uint8_t> bytes = {'x', 'y', 'z'};
    const uint8_t payload[] = {'O', 'K'};
    padlinkkit::appendFrame(bytes, 7, payload, sizeof payload);
    monitor.pty.send(bytes);
    EXPECT_TRUE(monitor.run->waitForText("RX frame #7 ok, 2 payload bytes\n  0000  4f 4b")) << monitor.run->output();
    EXPECT_TRUE(monitor.run->waitForText("RX 3 bytes outside frames")) << monitor.run->output();
    EXPECT_EQ(monitor.run->stop(SIGINT), 0);
}

TEST(PadlinkMonitorLog, WritesEveryReceivedByteRaw)
{
    testsupport::TempDir dir;
    const std::string log = dir.file("received.bin");
    MonitorOnPty monitor({"--log", log, "--show", "text"});
    ASSERT_TRUE(monitor.started) << monitor.run->errors();
    const std::vector<uint8_t> all = testsupport::allByteValues();
    monitor.pty.send(all);
    const auto logged = [&] {
        std::ifstream file(log, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    };
    EXPECT_TRUE(waitUntil([&] { return logged().size() >= all.size(); }));
    EXPECT_EQ(monitor.run->stop(SIGINT), 0);
    EXPECT_EQ(logged(), all);

    auto unwritable = padlink({"monitor", monitor.pty.path(), "--log", dir.file("no/such/folder/log")}, true);
    EXPECT_EQ(unwritable->wait(), 2);
    EXPECT_NE(unwritable->errors().find("cannot write the log"), std::string::npos) << unwritable->errors();
}

// Started with standard output closed, as a daemon may start it: the log
// still receives only the received bytes, not the display.
TEST(PadlinkMonitorLog, HoldsOnlyReceivedBytesWhenStandardOutputIsClosed)
{
    testsupport::TempDir dir;
    const std::string log = dir.file("received.bin");
    Pty pty;
    Process monitor({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", PADLINK_TOOL, "monitor", pty.path(), "--log", log},
                    Process::Options{{}, "", true});
    const auto logged = [&] {
        std::ifstream file(log, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // The link discards what came before it opened the port: send until bytes arrive.
    EXPECT_TRUE(waitUntil([&] {
        pty.send("x", 1);
        return !logged().empty();
    }));
    EXPECT_EQ(monitor.stop(SIGINT), 0) << monitor.errors();
    const std::string text = logged();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos) << text;
}

namespace {

class PadlinkMonitorReplug : public testsupport::PluggableDevice {};

// How many of the process's descriptors refer to `path`.
int descriptorsOf(pid_t pid, const std::string& path)
{
    int count = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code none;
        count += std::filesystem::read_symlink(fd.path(), none) == path;
    }
    return count;
}

} // namespace

TEST_F(PadlinkMonitorReplug, SaysTheDeviceIsGoneWaitsAndSendsWhatWasTypedWhenItIsBack)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << "only a privileged process can hang up a pseudo-terminal (TIOCVHANGUP)";
    plugIn();
    auto run = padlink({"monitor", device}, true);
    ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
    run->write("first\n");
    EXPECT_EQ(textOf(peer->receive(6)), "first\n");

    ASSERT_NO_FATAL_FAILURE(takeAway());
    ASSERT_TRUE(run->waitForText("device gone, waiting for it")) << run->output() << run->errors();
    // Nothing of padlink's keeps the lost device open: a held descriptor keeps
    // an unplugged adapter's name taken, and it would return under another.
    EXPECT_TRUE(waitUntil([&] { return descriptorsOf(run->pid(), peer->path()) == 0; }));
    run->write("typed while away\n");
    bringBack();
    Pty& back = *peer;
    ASSERT_TRUE(run->waitForText("device back")) << run->output() << run->errors();
    EXPECT_EQ(textOf(back.receive(17)), "typed while away\n");
    run->write("after\n");
    EXPECT_EQ(textOf(back.receive(6)), "after\n");

    pullOut();
    ASSERT_TRUE(run->waitForOutput([](const std::string& out) {
        return testsupport::countOf(out, "device gone, waiting for it") == 2;
    }));
    EXPECT_EQ(run->stop(SIGINT), 0) << run->errors(); // Ctrl-C while waiting
    EXPECT_EQ(run->errors().find("padlink:"), std::string::npos) << run->errors();
    // One message per event: monitor's own, not the library's as well.
    EXPECT_EQ(run->errors().find("padLink: lost"), std::string::npos) << run->errors();
}

// A device that comes and goes faster than monitor looks: monitor may miss a
// short outage, but what it says alternates, gone then back, each once.
TEST_F(PadlinkMonitorReplug, ADeviceThatFlapsIsReportedGoneAndBackInTurn)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << "only a privileged process can hang up a pseudo-terminal (TIOCVHANGUP)";
    plugIn();
    auto run = padlink({"monitor", device}, true);
    ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
    for (int flap = 0; flap < 16; ++flap) {
        ASSERT_NO_FATAL_FAILURE(takeAway());
        std::this_thread::sleep_for(std::chrono::milliseconds(flap % 3 * 60)); // away for 0, 60 or 120 ms
        bringBack();
        std::this_thread::sleep_for(std::chrono::milliseconds(flap % 4 * 250)); // back for up to 750 ms
    }
    ASSERT_TRUE(run->waitForOutput([](const std::string& out) {
        const int gone = testsupport::countOf(out, "device gone"), back = testsupport::countOf(out, "device back");
        return gone > 0 && back == gone;
    })) << run->output();
    EXPECT_EQ(run->stop(SIGINT), 0) << run->errors();
    std::istringstream lines(run->output());
    std::string said, line;
    while (std::getline(lines, line)) {
        if (line.find("device gone") != std::string::npos)
            said += 'g';
        else if (line.find("device back") != std::string::npos)
            said += 'b';
    }
    EXPECT_EQ(said.find("gg"), std::string::npos) << run->output();
    EXPECT_EQ(said.find("bb"), std::string::npos) << run->output();
    EXPECT_EQ(said.front(), 'g') << run->output();
}

// Another device that took the path while monitor waited is left alone: what
// was typed meanwhile never reaches it, and monitor says what stands there and
// how to take it, once.
TEST_F(PadlinkMonitorReplug, LeavesAnotherDeviceAtThePathAlone)
{
    plugIn();
    auto run = padlink({"monitor", device}, true);
    ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
    pullOut();
    ASSERT_TRUE(run->waitForText("device gone, waiting for it")) << run->output() << run->errors();
    run->write("typed while away\n");
    Pty& other = plugIn();
    const std::string note = "padlink: " + device + " is now another device (pseudo-terminal ";
    ASSERT_TRUE(run->waitForOutput([&](const std::string&) { return run->errors().find(note) != std::string::npos; }))
        << run->errors();
    other.send("not for monitor\n", 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // several more looks
    EXPECT_TRUE(other.drain().empty());
    EXPECT_EQ(run->stop(SIGINT), 0) << run->errors();
    EXPECT_EQ(testsupport::countOf(run->errors(), note), 1) << run->errors();
    EXPECT_NE(run->errors().find("to take the new one, start monitor again\n"), std::string::npos) << run->errors();
    EXPECT_EQ(run->output().find("not for monitor"), std::string::npos) << run->output();
    EXPECT_EQ(run->errors().find("padLink:"), std::string::npos) << "one message per event: " << run->errors();
}

TEST(PadlinkMonitorFrames, WarnsOfATypedFrameWithAWrongCheckByteAndSendsItAnyway)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    auto run = padlink({"monitor", peripheral.devicePath(), "--hex"}, true);
    ASSERT_TRUE(run->waitForText("monitoring"));
    run->write("a5 07 00 00 00 02 4f 4b 00\n"); // check byte should be 93
    ASSERT_TRUE(waitUntil([&] { return peripheral.counters().received.corrupt == 1; }));
    run->write("a5 07 00 00 00 02 4f 4b 93\n");
    ASSERT_TRUE(run->waitForText("frame #0 ok, 2 payload bytes")) << run->output(); // the answer
    run->closeStdin();
    EXPECT_EQ(run->wait(), 0) << run->errors();
    EXPECT_EQ(run->errors(), "padlink: warning: this frame's check byte is 0x00, want 0x93; sending it anyway\n");
    EXPECT_EQ(peripheral.counters().received.frames, 1u);
}

TEST(PadlinkMonitorFrames, RefusesAFramePayloadOverTheLimit)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    auto run = padlink({"monitor", peripheral.devicePath(), "--frame"}, true);
    ASSERT_TRUE(run->waitForText("monitoring"));
    run->write(std::string(256, 'x') + "\n" + std::string(255, 'y') + "\n");
    run->closeStdin();
    EXPECT_EQ(run->wait(), 1);
    EXPECT_NE(run->errors().find("a frame carries at most 255 payload bytes, this line has 256; line not sent"),
              std::string::npos)
        << run->errors();
    ASSERT_TRUE(waitUntil([&] { return peripheral.counters().received.frames == 1; }));
    EXPECT_EQ(peripheral.counters().received.corrupt, 0u);
}

TEST(PadlinkPeripheral, NamesEachFrameItDrops)
{
    auto run = padlink({"peripheral"});
    ASSERT_TRUE(run->waitForText("Ctrl-C stops")) << run->errors();
    std::smatch device;
    ASSERT_TRUE(std::regex_search(run->output(), device, std::regex("/dev/pts/[0-9]+")));
    const int host = open(device.str().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    const uint8_t bad[] = {0xa5, 0x07, 0x00, 0x00, 0x00, 0x02, 0x4f, 0x4b, 0x00};
    ASSERT_EQ(write(host, bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
    EXPECT_TRUE(run->waitForText("dropped frame #7 (2 payload bytes): bad check byte: got 0x00, want 0x93\n"))
        << run->output();
    close(host);
    EXPECT_EQ(run->stop(SIGINT), 0);
    EXPECT_NE(run->output().find("received 0 frames (1 corrupt)"), std::string::npos) << run->output();
}

TEST(PadlinkLoopback, WarnsOfARateAboveTheLinesAndReportsOnlyMeasuredLatencies)
{
    auto run = padlink({"loopback", "--rate", "1000000", "--seconds", "0.5"});
    const int status = run->wait();
    EXPECT_TRUE(status == 0 || status == 1) << status << run->errors();
    EXPECT_NE(run->errors().find("warning: --rate 1000000 is more than the line carries (100000 bytes/s"),
              std::string::npos)
        << run->errors();
    // Each percentile is a figure within the histogram, or said to lie beyond it.
    std::smatch latency;
    ASSERT_TRUE(std::regex_search(run->output(), latency,
                                  std::regex("p50 (> 100 ms|([0-9.]+) ms)  p99 (> 100 ms|([0-9.]+) ms)  max")))
        << run->output();
    for (const size_t figure : {2, 4}) {
        if (latency[figure].matched) {
            EXPECT_LE(std::stod(latency[figure]), 100.0) << run->output();
        }
    }
}

TEST(LatencyHistogram, PercentilesBeyondItsRangeAreNotMadeUp)
{
    padlinktool::LatencyHistogram histogram;
    EXPECT_EQ(histogram.percentileMs(0.5), 0.0); // nothing measured
    for (int i = 0; i < 60; ++i)
        histogram.add(1'000'000); // 1 ms
    for (int i = 0; i < 39; ++i)
        histogram.add(100'000'000); // exactly the limit: still placed
    histogram.add(10'000'000'000); // 10 s
    EXPECT_DOUBLE_EQ(*histogram.percentileMs(0.5), 1.0);
    EXPECT_DOUBLE_EQ(*histogram.percentileMs(0.99), 100.0);
    EXPECT_FALSE(histogram.percentileMs(1.0).has_value());
    EXPECT_DOUBLE_EQ(histogram.worstMs(), 10'000.0);
}

TEST(LatencyHistogram, PercentilesAreNeverAboveTheLargestSample)
{
    // A single frame of 0.805 ms lies in the bin whose upper edge is 0.81 ms.
    for (const int64_t nanos : {805'000, 10'001, 99'999'999}) {
        padlinktool::LatencyHistogram histogram;
        histogram.add(nanos);
        for (const double fraction : {0.5, 0.99, 1.0}) {
            ASSERT_TRUE(histogram.percentileMs(fraction).has_value());
            EXPECT_LE(*histogram.percentileMs(fraction), histogram.worstMs()) << nanos << " ns, " << fraction;
        }
    }
}
