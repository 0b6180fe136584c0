// SPDX-License-Identifier: MIT
// padlink run as a user runs it: the loopback self-test, the monitor against
// the virtual peripheral, and clear errors for bad input (the port listing
// and the udev rule are in padlinkPortsTest).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "padLink/serialPort.h"
#include "support/padlinkTool.h"
#include "support/process.h"
#include "support/pty.h"
#include "virtualPeripheral.h"

using testsupport::countOf;
using testsupport::padlink;
using testsupport::Process;
using testsupport::Pty;

namespace {

} // namespace

// Runs padlink's loopback for two seconds and judges it by what a user sees, the exit status and
// the text. The checks match exact wording and double spaces, so a change to the report's layout
// has to be made here too.
TEST(PadlinkLoopback, CarriesTheLineRateWithNothingLost)
{
    auto run = padlink({"loopback", "--seconds", "2"});
    EXPECT_EQ(run->wait(), 0) << run->output() << run->errors();
    const std::string& out = run->output();
    // Exactly two matches are wanted: a report with one lossy line and one good line counts 1 and
    // fails.
    EXPECT_EQ(countOf(out, "lost 0  reordered 0  corrupt 0"), 2) << out;
    EXPECT_NE(out.find("PASS: nothing lost, reordered or corrupt"), std::string::npos) << out;
    EXPECT_NE(out.find("delivery latency    p50"), std::string::npos);
    EXPECT_EQ(out.find("send data"), std::string::npos); // the library's messages stay out of the display
}

// Checks that a longer run neither loses frames nor gains open descriptors, from the interval
// lines and the closing summary of one run.
TEST(PadlinkLoopback, ShortSoakShowsSteadyMemoryAndDescriptors)
{
    auto run = padlink({"loopback", "--seconds", "6", "--interval", "1"});
    const int status = run->wait();
    // Only the part of a line that covers the last interval has "latency" right after its corrupt
    // count, so the run's totals do not match. Six seconds at one line a second leaves room for a
    // late or missing line, hence at least 4.
    EXPECT_GE(countOf(run->output(), "lost 0  corrupt 0  latency p50"), 4) << run->output();
    std::smatch descriptors;
    // The match keeps iterators into the output string, not copies, so that string has to stay
    // unchanged until the captures are compared below. The process has already ended here.
    ASSERT_TRUE(std::regex_search(run->output(), descriptors,
                                  std::regex("descriptors +([0-9]+) after warm-up, ([0-9]+) at the last report")))
        << run->output();
    // The captures are compared as text: 9 after warm-up and 10 at the last report fails, so even
    // one descriptor more is noticed.
    EXPECT_EQ(descriptors[1], descriptors[2]);
#ifdef PADLINK_SANITIZED
    // A sanitizer's allocator grows on its own; only loss and descriptors count here.
    EXPECT_TRUE(status == 0 || run->output().find("FAIL: memory") != std::string::npos) << run->output();
#else
    // Without a sanitizer the memory verdict counts as well, so a run that reports growth fails
    // here through its exit status.
    EXPECT_EQ(status, 0) << run->output() << run->errors();
    EXPECT_NE(run->output().find("PASS"), std::string::npos);
#endif
}

// Follows one typed line through the monitor to the peripheral and back. The peripheral starts
// first because its device path is an argument of the command, and input is written only once the
// monitor says it is running.
TEST(PadlinkMonitor, ShowsSentAndReceivedFramesAndStopsAtEndOfInput)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    auto run = padlink({"monitor", peripheral.devicePath(), "--frame"}, true);
    ASSERT_TRUE(run->waitForText("monitoring " + peripheral.devicePath())) << run->errors();
    run->write("hello\n");
    // The newline ends the input line and is not sent: "hello" gives 5 payload bytes, not 6.
    ASSERT_TRUE(run->waitForText("frame #0 ok, 5 payload bytes")) << run->output();
    run->closeStdin();
    EXPECT_EQ(run->wait(), 0) << run->errors();
    const std::string& out = run->output();
    // The 12 bytes are the start byte a5, the sequence 00, the length 00 00 00 05, the five
    // letters and one check byte: 1 + 1 + 4 + 5 + 1. The check byte is left out of the expected
    // text.
    EXPECT_NE(out.find("] TX 12 bytes\n  0000  a5 00 00 00 00 05 68 65 6c 6c 6f"), std::string::npos) << out;
    EXPECT_NE(out.find("] RX "), std::string::npos);
    // The text column shows unprintable bytes as dots: six for the header, then the word, then one
    // for the check byte.
    EXPECT_NE(out.find("|......hello.|"), std::string::npos) << out;
    EXPECT_NE(out.find("monitor stopped"), std::string::npos);
    // The peripheral's own count shows that the bytes arrived as one frame, whatever the monitor
    // printed.
    EXPECT_EQ(peripheral.counters().received.frames, 1u);
}

// In hex mode a wrong check byte only earns a warning and the frame still goes out, while a line
// that is not hex is refused. The test sends one of each and tells them apart by the messages, the
// status and the peripheral's count.
TEST(PadlinkMonitor, MarksAFrameWithAWrongCheckByte)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    auto run = padlink({"monitor", peripheral.devicePath(), "--hex"}, true);
    ASSERT_TRUE(run->waitForText("monitoring"));
    // A frame of sequence 3 with a made-up check byte, and one bad hex line.
    run->write("a5 03 00 00 00 01 41 00\nzz 01\n");
    run->closeStdin();
    EXPECT_EQ(run->wait(), 1); // a line could not be sent
    EXPECT_NE(run->errors().find("padlink: warning: this frame's check byte is 0x00, want 0xd1"), std::string::npos)
        << run->errors();
    EXPECT_NE(run->errors().find("padlink: bad hex input 'zz 01'"), std::string::npos) << run->errors();
    // One line for each of the two inputs, and nothing else on the error stream.
    EXPECT_EQ(countOf(run->errors(), "\n"), 2);
    // The peripheral counts on its own time, perhaps after padlink has ended, so the count is
    // polled. It also proves that the frame was sent despite the warning.
    EXPECT_TRUE(testsupport::waitUntil([&] { return peripheral.counters().received.corrupt == 1; }));
}

// An interrupt is a normal way to end the monitor: status 0 and the closing line, not a death by
// signal.
TEST(PadlinkMonitor, CtrlCStopsTheLinkCleanly)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    auto run = padlink({"monitor", peripheral.devicePath()}, true);
    ASSERT_TRUE(run->waitForText("monitoring"));
    EXPECT_EQ(run->stop(SIGINT), 0);
    EXPECT_NE(run->output().find("monitor stopped"), std::string::npos);
}

// One wrong command line: the name becomes part of the test's name, the arguments go to padlink as
// they are, and the message is a piece of text the errors must contain.
struct BadUse {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class PadlinkBadUse : public ::testing::TestWithParam<BadUse> {};

// Holds every case to the same form: a failing status that is not a crash, a first line that
// starts with the program's name, the expected text, and no more than two lines.
TEST_P(PadlinkBadUse, ClearLinesAndAFailingStatus)
{
    auto run = padlink(GetParam().args);
    const int status = run->wait();
    EXPECT_NE(status, 0);
    EXPECT_LT(status, 128) << "ended by a signal";
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(run->errors().rfind("padlink: ", 0), 0u) << run->errors();
    EXPECT_NE(run->errors().find(GetParam().message), std::string::npos) << run->errors();
    // The cause, and for a device that will not open the fix on a second line.
    EXPECT_GE(countOf(run->errors(), "\n"), 1) << run->errors();
    EXPECT_LE(countOf(run->errors(), "\n"), 2) << run->errors();
}

// GoogleTest needs each name to be unique and made of letters and digits, without spaces or
// dashes. /dev/null stands for a device that opens but is no terminal.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkBadUse,
    ::testing::Values(
        BadUse{"MissingDevice", {"monitor"}, "DEVICE is required"},
        BadUse{"UnknownDevice", {"monitor", "/dev/no-such-serial"}, "cannot open /dev/no-such-serial: No such file"},
        BadUse{"NotATerminal", {"monitor", "/dev/null"}, "/dev/null is not a terminal device"},
        BadUse{"NoCommand", {}, "subcommand"},
        BadUse{"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
        BadUse{"BadRate", {"loopback", "--rate", "fast"}, "--rate"},
        BadUse{"RateOutOfRange", {"loopback", "--rate", "0"}, "--rate"}),
    [](const ::testing::TestParamInfo<BadUse>& param) { return std::string(param.param.name); });

TEST(PadlinkVersion, BothSpellingsPrintTheKitsVersion)
{
    for (const char* flag : {"--version", "-V"}) {
        auto run = padlink({flag});
        EXPECT_EQ(run->wait(), 0) << flag << run->errors();
        // The whole output is compared, so an extra line fails. PADLINK_VERSION must be a string
        // literal, as it is joined to its neighbours at compile time.
        EXPECT_EQ(run->output(), "padlink " PADLINK_VERSION "\n") << flag;
    }
}

// Status 2 means the device could not be used, apart from the 1 that a refused input line gives.
// The expected text for the absent device runs on into an indented second line, so the advice must
// follow the cause.
TEST(PadlinkMonitor, AnAbsentDeviceOrAFileIsExplainedWithExitStatusTwo)
{
    auto absent = padlink({"monitor", "/dev/ttyUSB-none"});
    EXPECT_EQ(absent->wait(), 2);
    EXPECT_NE(absent->errors().find("cannot open /dev/ttyUSB-none: No such file or directory\n  "), std::string::npos)
        << absent->errors();
    auto file = padlink({"monitor", "/etc/hostname"});
    EXPECT_EQ(file->wait(), 2);
    EXPECT_NE(file->errors().find("/etc/hostname is not a terminal device"), std::string::npos) << file->errors();
}

namespace {

// padlink run as the unprivileged user nobody, as a user without rights runs
// it, from a copy that user can reach wherever the build folder lies.
std::unique_ptr<Process> padlinkAsNobody(const std::vector<std::string>& args)
{
    // Made at the first call and shared by later ones, then removed from use when the program
    // ends, so it outlives each process started from it.
    static const testsupport::CopyForNobody padlinkCopy(PADLINK_TOOL);
    return padlinkCopy.run(args);
}

} // namespace

// The terminal is given to root and dialout with mode 0660. The user nobody is neither, so opening
// it is refused, and the message must show that same owner, group and mode.
TEST(PadlinkMonitor, PermissionDeniedNamesTheGroupToJoin)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play an unprivileged user";
    Pty pty;
    const group* dialout = getgrnam("dialout");
    // A system without this group fails the test here rather than skipping it.
    ASSERT_NE(dialout, nullptr);
    ASSERT_EQ(chown(pty.path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(pty.path().c_str(), 0660), 0);

    auto run = padlinkAsNobody({"monitor", pty.path()});
    EXPECT_EQ(run->wait(), 2);
    EXPECT_NE(run->errors().find("Permission denied (owner root, group dialout, crw-rw----)"), std::string::npos)
        << run->errors();
    EXPECT_NE(run->errors().find("join the group 'dialout' and log in again: sudo usermod -aG dialout nobody"),
              std::string::npos)
        << run->errors();
}

// Everyone may read and write this terminal, so only the exclusive hold can refuse the open. Both
// programs run as nobody because Linux lets a privileged process open a terminal despite TIOCEXCL.
TEST(PadlinkMonitor, BusyPortNamesTheProcessHoldingIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play an unprivileged user";
    Pty pty;
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    // Another program of the same user holds the port exclusively (TIOCEXCL),
    // as terminal programs and modem managers do.
    Process holder(testsupport::asNobody({"/usr/bin/perl", "-e",
                                          "open(my $port, '+<', $ARGV[0]) or die; ioctl($port, 0x540C, 0) or die; "
                                          "$| = 1; print \"held\\n\"; sleep 120",
                                          pty.path()}),
                   {});
    // Perl prints this only after the ioctl succeeded, and unbuffered; without the wait padlink
    // could open the port first. The sleep keeps the port held meanwhile.
    ASSERT_TRUE(holder.waitForText("held")) << holder.errors();

    auto run = padlinkAsNobody({"monitor", pty.path()});
    EXPECT_EQ(run->wait(), 2);
    EXPECT_NE(run->errors().find("Device or resource busy\n  held by " + std::to_string(holder.pid()) + " (perl)"),
              std::string::npos)
        << run->errors();
}

// The whole output is parsed, so any other text on it makes the parser throw and the test fail. A
// missing key throws too, through at().
TEST(PadlinkLoopback, JsonReportCarriesTheVerdictAndTheCounts)
{
    auto run = padlink({"loopback", "--seconds", "1", "--json"});
    ASSERT_EQ(run->wait(), 0) << run->output() << run->errors();
    const nlohmann::json report = nlohmann::json::parse(run->output());
    EXPECT_EQ(report.at("verdict"), "PASS");
    EXPECT_TRUE(report.at("failure").is_null());
    for (const char* direction : {"host_to_peripheral", "peripheral_to_host"}) {
        // Without this check, a direction that carried nothing would pass with 0 lost and 0
        // corrupt.
        EXPECT_GT(report.at(direction).at("frames").get<long>(), 0) << direction;
        EXPECT_EQ(report.at(direction).at("lost"), 0) << direction;
        EXPECT_EQ(report.at(direction).at("corrupt"), 0) << direction;
    }
    // Null when beyond the histogram's limit, as on a slow (emulated) machine.
    const nlohmann::json& p50 = report.at("latency_ms").at("p50");
    EXPECT_TRUE(p50.is_number() || p50.is_null()) << p50;
}
