// SPDX-License-Identifier: MIT
// padlink monitor's life, run as a user runs it with a pseudo-terminal
// playing the device: every way it is ended (the stop signals, a closed
// output pipe) lets go of the port, so the next monitor of the same user opens
// it; an end of input ends it also while the device is away; --wait awaits a
// device that is not there yet; and the library's report of line settings the
// device did not take comes with the link's event, as the facts monitor
// words its lines from.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "monitor/libraryMessages.h"
#include "padLink/serialPort.h"
#include "support/padlinkTool.h"
#include "support/process.h"
#include "support/pluggableDevice.h"
#include "support/pty.h"

using testsupport::padlink;
using testsupport::Process;
using testsupport::Pty;

namespace {

std::string textOf(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// padlink as the unprivileged user nobody, whose open respects another
// program's exclusive mode (root's does not), from a copy nobody can reach.
// With `outputToHead`, its output goes to `head -n 1` through a pipe, as in
// `padlink ... | head -n 1`; padlink stays the process run, so its exit
// status is its own and a failed test can still end it.
std::unique_ptr<Process> monitorAsNobody(const std::string& device, bool outputToHead)
{
    static const testsupport::CopyForNobody copy(PADLINK_TOOL);
    const std::string folder = std::filesystem::path(copy.program()).parent_path();
    std::vector<std::string> argv{copy.program(), "monitor", device};
    if (outputToHead)
        argv.insert(argv.begin(), {"/bin/bash", "-c", "exec \"$0\" \"$@\" > >(head -n 1)"});
    return std::make_unique<Process>(testsupport::asNobody(argv),
                                     Process::Options{{"LD_LIBRARY_PATH=" + folder}, folder, true});
}

struct EndCase {
    const char* name;
    int signal; // 0: the reader of its output goes away instead
};

void PrintTo(const EndCase& end, std::ostream* out)
{
    *out << end.name;
}

class PadlinkMonitorEnd : public ::testing::TestWithParam<EndCase> {};

} // namespace

// A monitor killed before it let go leaves the pseudo-terminal in exclusive
// mode while its far side stays open: the next open of any user but root
// fails with EBUSY.
TEST_P(PadlinkMonitorEnd, LetsGoOfThePortSoThatTheNextMonitorOpensIt)
{
    Pty pty;
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    const int signal = GetParam().signal;
    auto first = monitorAsNobody(pty.path(), signal == 0);
    ASSERT_TRUE(first->waitForText("monitoring " + pty.path())) << first->errors();
    // Its own exit status, as on Ctrl-C, not death by a signal.
    EXPECT_EQ(signal != 0 ? first->stop(signal) : first->wait(), 0) << first->errors();
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 0);

    auto second = monitorAsNobody(pty.path(), false);
    EXPECT_TRUE(second->waitForText("monitoring " + pty.path())) << second->errors();
    second->closeStdin();
    EXPECT_EQ(second->wait(), 0) << second->errors();
}

INSTANTIATE_TEST_SUITE_P(Ways, PadlinkMonitorEnd,
                         ::testing::Values(EndCase{"Interrupt", SIGINT}, EndCase{"Terminate", SIGTERM},
                                           EndCase{"HangUp", SIGHUP}, EndCase{"Quit", SIGQUIT},
                                           EndCase{"OutputPipeClosed", 0}),
                         [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

namespace {

class PadlinkMonitorAway : public testsupport::PluggableDevice {};

struct AwayCase {
    const char* name;
    bool seenFirst;     // plugged in at the start, pulled out before the input ends; else awaited with --wait
    const char* typed;  // while the device is away
    const char* note;   // on standard error, after "padlink: input ended " and the device
};

class PadlinkMonitorEndOfInputAway : public PadlinkMonitorAway, public ::testing::WithParamInterface<AwayCase> {};

void PrintTo(const AwayCase& away, std::ostream* out)
{
    *out << away.name;
}

} // namespace

// As `(sleep 2; echo x; sleep 1) | padlink monitor ...` with the device gone
// meanwhile: the end of input ends monitor while it waits, and says what was
// not sent.
TEST_P(PadlinkMonitorEndOfInputAway, EndsMonitorSayingWhatWasNotSent)
{
    const AwayCase& away = GetParam();
    std::unique_ptr<Process> run;
    if (away.seenFirst) {
        plugIn();
        run = padlink({"monitor", device}, true);
        ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
        pullOut();
        ASSERT_TRUE(run->waitForText("device gone, waiting for it")) << run->output() << run->errors();
    } else {
        run = padlink({"monitor", device, "--wait"}, true);
        ASSERT_TRUE(run->waitForText("waiting for " + device + " to appear")) << run->output() << run->errors();
    }
    run->write(away.typed);
    run->closeStdin();
    EXPECT_EQ(run->wait(), 1);
    EXPECT_NE(run->errors().find(std::string("padlink: input ended ") + (away.seenFirst ? "while " : "before ") +
                                 device + (away.seenFirst ? " was away" : " appeared") + away.note + "\n"),
              std::string::npos)
        << run->errors();
    EXPECT_NE(run->output().find("monitor stopped"), std::string::npos) << run->output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkMonitorEndOfInputAway,
    ::testing::Values(AwayCase{"LineTypedWhileGone", true, "x\n", ": 1 line (2 bytes) not sent"},
                      AwayCase{"NothingTypedWhileGone", true, "", "; nothing was waiting to be sent"},
                      AwayCase{"LinesTypedBeforeItAppeared", false, "ab\ncd\n", ": 2 lines (6 bytes) not sent"}),
    [](const ::testing::TestParamInfo<AwayCase>& param) { return std::string(param.param.name); });

TEST_F(PadlinkMonitorAway, WaitOpensADeviceThatAppearsLaterAndSendsWhatWasTypedMeanwhile)
{
    auto run = padlink({"monitor", device, "--wait", "--show", "text"}, true);
    ASSERT_TRUE(run->waitForText("waiting for " + device + " to appear")) << run->output() << run->errors();
    run->write("early\n");
    Pty& peripheral = plugIn();
    ASSERT_TRUE(run->waitForText("monitoring " + device + " at 1000000 baud 8N1")) << run->output() << run->errors();
    EXPECT_EQ(textOf(peripheral.receive(6)), "early\n");
    peripheral.send("hello\n", 6);
    EXPECT_TRUE(run->waitForText("hello\n")) << run->output();
    run->closeStdin();
    EXPECT_EQ(run->wait(), 0) << run->errors();
    EXPECT_EQ(run->errors(), "");
}

// A device that appears with --wait but that the user may not open: monitor
// says why, with the fix, instead of waiting in silence.
TEST(PadlinkMonitorWait, SaysWhyADeviceThatAppearedDoesNotOpen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play an unprivileged user";
    static const testsupport::CopyForNobody copy(PADLINK_TOOL);
    testsupport::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string device = dir.file("peripheral");
    auto run = copy.run({"monitor", device, "--wait"}, true);
    ASSERT_TRUE(run->waitForText("waiting for " + device + " to appear")) << run->output() << run->errors();
    Pty peer;
    ASSERT_EQ(chmod(peer.path().c_str(), 0600), 0); // root's alone
    std::filesystem::create_symlink(peer.path(), device);
    const std::string why = "padlink: cannot open " + device + ": Permission denied";
    EXPECT_TRUE(run->waitForOutput([&](const std::string&) { return run->errors().find(why) != std::string::npos; }))
        << run->errors();
    run->closeStdin();
    EXPECT_EQ(run->wait(), 1) << run->errors();
}

// A root's `echo > /dev/ttyUSB0` with no adapter plugged in leaves a plain
// file where the device will appear: monitor must not take it for the device
// and write typed lines into it.
TEST(PadlinkMonitorWait, PathThatAppearsAsAPlainFileIsRefusedAndKeepsItsContent)
{
    testsupport::TempDir dir;
    const std::string device = dir.file("ttyUSB0");
    auto run = padlink({"monitor", device, "--wait"}, true);
    ASSERT_TRUE(run->waitForText("waiting for " + device + " to appear")) << run->output() << run->errors();
    run->write("typed while waiting\n");
    {
        std::ofstream(device + ".tmp") << "original\n";
        std::filesystem::rename(device + ".tmp", device);
    }
    EXPECT_EQ(run->wait(), 2) << run->output() << run->errors();
    EXPECT_NE(run->errors().find(device + " appeared but is not a terminal device"), std::string::npos)
        << run->errors();
    std::ifstream file(device);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "original\n");
}

// What monitor takes from the library, in the order it came: the link's
// events with the facts monitor words its lines from, and no message twice.
// A device whose line kept its speed (a pseudo-terminal refuses a speed code
// it does not know, which the link is made to ask for on its reopen) gives
// the speed it kept in its event, whose warning comes with it alone; the
// loss's warning too.
class PadlinkMonitorLibraryMessages : public testsupport::PluggableDevice {
protected:
    void TearDown() override { stopPadLink(); }
};

TEST_F(PadlinkMonitorLibraryMessages, TakesTheSpeedADeviceKeptFromItsEvent)
{
    Pty other;
    termios settings{};
    tcgetattr(other.slave(), &settings);
    cfsetspeed(&settings, B9600);
    ASSERT_EQ(tcsetattr(other.slave(), TCSANOW, &settings), 0);
    std::vector<padlinktool::LibraryReport> reports;
    {
        padlinktool::LibraryMessages library;
        plugIn();
        setSerialName(device);
        startPadLink();
        const SerialPort::BaudRate asked = m_serialOpenOptions.speed;
        m_serialOpenOptions.speed = static_cast<SerialPort::BaudRate>(0x1010);
        setSerialName(other.path());
        pullOut();
        const bool refused = testsupport::waitUntil([&] {
            for (padlinktool::LibraryReport& report : library.take())
                reports.push_back(std::move(report));
            return !reports.empty() && reports.back().event &&
                   reports.back().event->kind == LinkEventKind::settingsNotTaken;
        });
        m_serialOpenOptions.speed = asked;
        stopPadLink();
        ASSERT_TRUE(refused);
    }
    std::vector<LinkEventKind> kinds;
    for (const padlinktool::LibraryReport& report : reports) {
        ASSERT_TRUE(report.event.has_value()) << "a message that an event carries came alone: " << report.line;
        kinds.push_back(report.event->kind);
    }
    using Kinds = std::vector<LinkEventKind>;
    EXPECT_EQ(kinds, (Kinds{LinkEventKind::opened, LinkEventKind::lost, LinkEventKind::opened,
                            LinkEventKind::settingsNotTaken}));
    EXPECT_EQ(reports[1].event->message.rfind("padLink: lost ", 0), 0u) << reports[1].event->message;
    const LinkEvent& settingsEvent = *reports.back().event;
    EXPECT_EQ(settingsEvent.speedKept, "9600 baud");
    EXPECT_EQ(settingsEvent.dataBitsKept, 8);
    EXPECT_EQ(settingsEvent.message, "padLink: " + settingsEvent.detail + "\n");
}

// The events on which device the link opens, in monitor's words, from the
// event's facts alone.
TEST(PadlinkMonitorLibraryWords, DeviceChoicesFromTheEventsFacts)
{
    LinkEvent stranger;
    stranger.kind = LinkEventKind::waiting;
    stranger.reason = LinkWaitReason::anotherDevice;
    stranger.path = "/dev/by-id/usb-Maker\\x20One";
    stranger.found = "another device (pseudo-terminal 7)";
    stranger.device = "pseudo-terminal 3";
    EXPECT_EQ(padlinktool::deviceChoiceInMonitorWords(stranger),
              "/dev/by-id/usb-Maker\\x20One is now another device (pseudo-terminal 7), not the device monitor had "
              "(pseudo-terminal 3): monitor leaves it alone and waits for its own; to take the new one, start monitor "
              "again");
    LinkEvent session;
    session.kind = LinkEventKind::waiting;
    session.reason = LinkWaitReason::sessionTerminal;
    session.path = "/dev/ttyUSB0";
    session.session = 42;
    session.sessionCommand = "bash\x1b";
    EXPECT_EQ(padlinktool::deviceChoiceInMonitorWords(session),
              "/dev/ttyUSB0 is now the controlling terminal of session 42 (bash\\x1b): monitor does not take a "
              "terminal in use, and waits for its device");
    LinkEvent elsewhere;
    elsewhere.kind = LinkEventKind::opened;
    elsewhere.path = "/dev/ttyUSB1";
    elsewhere.insteadOf = "/dev/ttyUSB0";
    elsewhere.device = "FT232R USB UART, serial A1";
    EXPECT_EQ(padlinktool::deviceChoiceInMonitorWords(elsewhere),
              "the device (FT232R USB UART, serial A1) came back as /dev/ttyUSB1: monitor goes on there");
    LinkEvent held;
    held.kind = LinkEventKind::waiting;
    held.reason = LinkWaitReason::held;
    EXPECT_EQ(padlinktool::deviceChoiceInMonitorWords(held), std::nullopt);
    LinkEvent openedThere;
    openedThere.kind = LinkEventKind::opened;
    openedThere.path = "/dev/ttyUSB0";
    EXPECT_EQ(padlinktool::deviceChoiceInMonitorWords(openedThere), std::nullopt);
}
