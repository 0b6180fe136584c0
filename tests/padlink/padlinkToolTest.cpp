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
#include <sstream>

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

TEST(PadlinkLoopback, CarriesTheLineRateWithNothingLost)
{
    auto run = padlink({"loopback", "--seconds", "2"});
    EXPECT_EQ(run->wait(), 0) << run->output() << run->errors();
    const std::string& out = run->output();
    EXPECT_EQ(countOf(out, "lost 0  reordered 0  corrupt 0"), 2) << out;
    EXPECT_NE(out.find("PASS: nothing lost, reordered or corrupt"), std::string::npos) << out;
    EXPECT_NE(out.find("delivery latency    p50"), std::string::npos);
    EXPECT_EQ(out.find("send data"), std::string::npos); // the library's messages stay out of the display
}

TEST(PadlinkLoopback, ShortSoakShowsSteadyMemoryAndDescriptors)
{
    auto run = padlink({"loopback", "--seconds", "6", "--interval", "1"});
    const int status = run->wait();
    EXPECT_GE(countOf(run->output(), "lost 0  corrupt 0  latency p50"), 4) << run->output();
    std::smatch descriptors;
    ASSERT_TRUE(std::regex_search(run->output(), descriptors,
                                  std::regex("descriptors +([0-9]+) after warm-up, ([0-9]+) at the last report")))
        << run->output();
    EXPECT_EQ(descriptors[1], descriptors[2]);
#ifdef PADLINK_SANITIZED
    // A sanitizer's allocator grows on its own; only loss and descriptors count here.
    EXPECT_TRUE(status == 0 || run->output().find("FAIL: memory") != std::string::npos) << run->output();
#else
    EXPECT_EQ(status, 0) << run->output() << run->errors();
    EXPECT_NE(run->output().find("PASS"), std::string::npos);
#endif
}

// A rate and duration that leave no time for one frame are refused at once,
// with what would send something, instead of a run with nothing to judge.
TEST(PadlinkLoopback, ARunTooShortForOneFrameSaysWhatWouldSendOne)
{
    auto run = padlink({"loopback", "--rate", "100", "--seconds", "0.5"});
    EXPECT_EQ(run->wait(), 2);
    EXPECT_EQ(run->output(), "");
    EXPECT_EQ(run->errors(), "padlink: --rate 100 for --seconds 0.5 sends no frame: a 64-byte frame takes 0.64 s at "
                             "that rate; run with --seconds 0.8 or more, or --rate 141 or more\n");
    auto suggested = padlink({"loopback", "--rate", "141", "--seconds", "0.5"});
    EXPECT_EQ(suggested->wait(), 0) << suggested->output() << suggested->errors();
}

// A run stopped before its first frame was due has sent nothing: it says so
// rather than failing with latencies of 0 ms.
TEST(PadlinkLoopback, ARunStoppedBeforeItsFirstFrameSaysNothingWasSent)
{
    // The largest frame at the lowest rate: the first one is due after 2.62 s.
    auto run = padlink({"loopback", "--rate", "100", "--payload", "255", "--seconds", "60"});
    ASSERT_TRUE(run->waitForText("loopback on")) << run->errors();
    const int status = run->stop(SIGINT);
    const std::string& out = run->output();
    if (out.find("PASS") != std::string::npos || out.find("STOPPED") != std::string::npos)
        GTEST_SKIP() << "the stop came after the first frame was due (a busy machine)";
    EXPECT_EQ(status, 1) << out << run->errors();
    EXPECT_NE(out.find("  delivery latency    none, no frame arrived\n"), std::string::npos) << out;
    EXPECT_NE(out.find("NOTHING SENT: no frame went either way in "), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_EQ(out.find("p50"), std::string::npos) << "no latency to show\n" << out;
}

TEST(PadlinkMonitor, ShowsSentAndReceivedFramesAndStopsAtEndOfInput)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    auto run = padlink({"monitor", peripheral.devicePath(), "--frame"}, true);
    ASSERT_TRUE(run->waitForText("monitoring " + peripheral.devicePath())) << run->errors();
    run->write("hello\n");
    ASSERT_TRUE(run->waitForText("frame #0 ok, 5 payload bytes")) << run->output();
    run->closeStdin();
    EXPECT_EQ(run->wait(), 0) << run->errors();
    const std::string& out = run->output();
    EXPECT_NE(out.find("] TX 12 bytes\n  0000  a5 00 00 00 00 05 68 65 6c 6c 6f"), std::string::npos) << out;
    EXPECT_NE(out.find("] RX "), std::string::npos);
    EXPECT_NE(out.find("|......hello.|"), std::string::npos) << out;
    EXPECT_NE(out.find("monitor stopped"), std::string::npos);
    EXPECT_EQ(peripheral.counters().received.frames, 1u);
}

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
    EXPECT_EQ(countOf(run->errors(), "\n"), 2);
    EXPECT_TRUE(testsupport::waitUntil([&] { return peripheral.counters().received.corrupt == 1; }));
}

TEST(PadlinkMonitor, CtrlCStopsTheLinkCleanly)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    auto run = padlink({"monitor", peripheral.devicePath()}, true);
    ASSERT_TRUE(run->waitForText("monitoring"));
    EXPECT_EQ(run->stop(SIGINT), 0);
    EXPECT_NE(run->output().find("monitor stopped"), std::string::npos);
}

struct BadUse {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class PadlinkBadUse : public ::testing::TestWithParam<BadUse> {};

TEST_P(PadlinkBadUse, ClearLinesAndAFailingStatus)
{
    auto run = padlink(GetParam().args);
    const int status = run->wait();
    EXPECT_NE(status, 0);
    EXPECT_LT(status, 128) << "ended by a signal";
    EXPECT_EQ(run->errors().rfind("padlink: ", 0), 0u) << run->errors();
    EXPECT_NE(run->errors().find(GetParam().message), std::string::npos) << run->errors();
    // The cause, and for a device that will not open the fix on a second line.
    EXPECT_GE(countOf(run->errors(), "\n"), 1) << run->errors();
    EXPECT_LE(countOf(run->errors(), "\n"), 2) << run->errors();
}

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
        EXPECT_EQ(run->output(), "padlink " PADLINK_VERSION "\n") << flag;
    }
}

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
    static const testsupport::CopyForNobody padlinkCopy(PADLINK_TOOL);
    return padlinkCopy.run(args);
}

} // namespace

TEST(PadlinkMonitor, PermissionDeniedNamesTheGroupToJoin)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play an unprivileged user";
    Pty pty;
    const group* dialout = getgrnam("dialout");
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
    ASSERT_TRUE(holder.waitForText("held")) << holder.errors();

    auto run = padlinkAsNobody({"monitor", pty.path()});
    EXPECT_EQ(run->wait(), 2);
    EXPECT_NE(run->errors().find("Device or resource busy\n  held by " + std::to_string(holder.pid()) + " (perl)"),
              std::string::npos)
        << run->errors();
}

TEST(PadlinkLoopback, JsonReportCarriesTheVerdictAndTheCounts)
{
    auto run = padlink({"loopback", "--seconds", "1", "--json"});
    ASSERT_EQ(run->wait(), 0) << run->output() << run->errors();
    const nlohmann::json report = nlohmann::json::parse(run->output());
    EXPECT_EQ(report.at("verdict"), "PASS");
    EXPECT_TRUE(report.at("failure").is_null());
    for (const char* direction : {"host_to_peripheral", "peripheral_to_host"}) {
        EXPECT_GT(report.at(direction).at("frames").get<long>(), 0) << direction;
        EXPECT_EQ(report.at(direction).at("lost"), 0) << direction;
        EXPECT_EQ(report.at(direction).at("corrupt"), 0) << direction;
    }
    // Null when beyond the histogram's limit, as on a slow (emulated) machine.
    const nlohmann::json& p50 = report.at("latency_ms").at("p50");
    EXPECT_TRUE(p50.is_number() || p50.is_null()) << p50;
}

namespace {

// Standard error holds only whole padlink lines: each starts with "padlink: "
// or continues the one before ("  "), and no byte of it acts on a terminal.
void expectOnlyOwnLines(const std::string& errors)
{
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("padlink: ", 0) == 0 || line.rfind("  ", 0) == 0) << "a line of its own: " << line;
    for (const char c : errors)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
            << "raw control character " << static_cast<int>(c) << " in: " << errors;
}

struct HostileArgument {
    const char* name;
    std::vector<std::string> args;
    const char* shown; ///< how the argument reads in the message
};

void PrintTo(const HostileArgument& c, std::ostream* out) { *out << c.name; }

} // namespace

class PadlinkHostileArgument : public ::testing::TestWithParam<HostileArgument> {};

// What a user typed reaches the terminal escaped, in every message: a line
// break cannot start a line of its own, an escape sequence changes no colour.
TEST_P(PadlinkHostileArgument, IsEscapedInTheMessage)
{
    auto run = padlink(GetParam().args);
    EXPECT_EQ(run->wait(), 2);
    EXPECT_NE(run->errors().find(GetParam().shown), std::string::npos) << run->errors();
    expectOnlyOwnLines(run->errors());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkHostileArgument,
    ::testing::Values(
        HostileArgument{"MonitorDevice", {"monitor", "/dev/\x1b[31mred\npadlink: X"},
                        "cannot open /dev/\\x1b[31mred\\x0apadlink: X: No such file"},
        HostileArgument{"LogPath", {"monitor", "/dev/null", "--log", "/no-such-dir/\x1b[31m\nX"},
                        "cannot write the log /no-such-dir/\\x1b[31m\\x0aX"},
        HostileArgument{"NumberOption", {"loopback", "--seconds", "1\x1b[2J\npadlink: X"},
                        "not '1\\x1b[2J\\x0apadlink: X'"},
        HostileArgument{"UnknownOption", {"loopback", "--fast\x1b[31m\nX"}, "--fast\\x1b[31m\\x0aX"},
        HostileArgument{"UnknownCommand", {"frob\x1b[2J\nX"}, "unknown command 'frob\\x1b[2J\\x0aX'"},
        HostileArgument{"UdevRuleName", {"udev-rule", "--remove", "a\x1b[31m\nb"}, "'a\\x1b[31m\\x0ab' may hold only"}),
    [](const ::testing::TestParamInfo<HostileArgument>& param) { return std::string(param.param.name); });

// A device reached through a link whose name holds control characters: the
// banner shows the name escaped.
TEST(PadlinkMonitor, ADevicePathWithControlCharactersIsShownEscaped)
{
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({});
    testsupport::TempDir dir;
    const std::string device = dir.file("pad\x1b[31m\nX");
    std::filesystem::create_symlink(peripheral.devicePath(), device);
    auto run = padlink({"monitor", device}, true);
    ASSERT_TRUE(run->waitForText("monitoring ")) << run->errors();
    run->closeStdin();
    EXPECT_EQ(run->wait(), 0) << run->errors();
    EXPECT_NE(run->output().find("monitoring " + dir.file("pad\\x1b[31m\\x0aX") + " at "), std::string::npos)
        << run->output();
    EXPECT_EQ(run->output().find('\x1b'), std::string::npos) << run->output();
}
