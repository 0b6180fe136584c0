// SPDX-License-Identifier: MIT
// padlink tap between a host program that knows nothing of padlink (a
// pyserial script, serialHost.py) and a device: every byte value and a
// stream at the line's rate pass both ways unchanged and are recorded; when
// the device goes away the host's side hangs up, and once it is back the
// host finds a new terminal at the same link and the traffic goes on.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/captureFile.h"
#include "captureHosts.h"
#include "support/echoingDevice.h"
#include "support/padlinkTool.h"
#include "support/pluggableDevice.h"
#include "support/process.h"
#include "support/pty.h"
#include "virtualPeripheral.h"

using padlinktool::Direction;
using testsupport::bytesOf;
using testsupport::padlink;
using testsupport::pyserialInstalled;
using testsupport::serialHost;
using testsupport::Process;
using testsupport::contentOf;
using testsupport::TempDir;

namespace {

} // namespace

TEST(PadlinkTap, PassesEveryByteAndALineRateStreamBothWaysAndRecordsThem)
{
    ASSERT_TRUE(pyserialInstalled()) << "install python3-serial (scripts/setup.sh)";
    TempDir dir;
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start(padlinkkit::PeripheralOptions{});
    const std::string link = dir.file("host"), record = dir.file("tap.jsonl");
    auto tap = padlink({"tap", peripheral.devicePath(), "--link", link, "--record", record, "--show", "none"});
    ASSERT_TRUE(tap->waitForText("the host's side is /dev/pts/")) << tap->errors();
    EXPECT_TRUE(std::filesystem::is_symlink(link));

    // Two seconds of the line's rate, after the 256 values.
    auto host = serialHost({"exchange", link, dir.file("sent"), dir.file("received"), "3125"});
    EXPECT_EQ(host->wait(), 0) << host->output() << host->errors();
    EXPECT_EQ(tap->stop(SIGINT), 0) << tap->errors();
    EXPECT_TRUE(tap->errors().empty()) << tap->errors();
    EXPECT_FALSE(std::filesystem::exists(link)); // the host's side goes with the tap

    const std::string sent = contentOf(dir.file("sent"));
    EXPECT_EQ(sent.size(), 128u + 7 + 128 + 7 + 3125 * 64);
    EXPECT_EQ(contentOf(dir.file("received")), sent);
    const padlinktool::Capture capture = padlinktool::readCapture(record);
    EXPECT_EQ(bytesOf(capture, Direction::sent), sent);
    EXPECT_EQ(bytesOf(capture, Direction::received), sent); // the peripheral echoed every frame
    EXPECT_EQ(capture.by, "padlink tap");
}

// A host that waits for each answer before its next request: in the record,
// every answer it had comes before the request it sent next, as a replay of
// the record needs it (a reply recorded after the request it prompted would
// leave the replayed host waiting).
TEST(PadlinkTap, RecordsEachAnswerBeforeTheRequestThatFollowsIt)
{
    ASSERT_TRUE(pyserialInstalled()) << "install python3-serial (scripts/setup.sh)";
    TempDir dir;
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start(padlinkkit::PeripheralOptions{});
    const std::string record = dir.file("tap.jsonl");
    auto tap = padlink({"tap", peripheral.devicePath(), "--link", dir.file("host"), "--record", record, "--show",
                        "none"});
    ASSERT_TRUE(tap->waitForText("the host's side is")) << tap->errors();
    constexpr size_t kRequests = 300;
    std::vector<std::string> args{"session", dir.file("host")};
    for (size_t i = 0; i < kRequests; ++i)
        args.push_back("q" + std::to_string(i % 10)); // frames of 9 bytes
    auto host = serialHost(args);
    EXPECT_EQ(host->wait(), 0) << host->errors();
    EXPECT_EQ(testsupport::countOf(host->output(), "no answer"), 0) << host->output();
    EXPECT_EQ(tap->stop(SIGINT), 0) << tap->errors();

    constexpr size_t kFrameBytes = 9;
    size_t sent = 0, received = 0;
    for (const padlinktool::CaptureRecord& entry : padlinktool::readCapture(record).records) {
        if (!entry.event.empty())
            continue;
        if (entry.direction == Direction::sent) {
            ASSERT_GE(received, sent / kFrameBytes * kFrameBytes)
                << "request " << sent / kFrameBytes << " recorded before the answer the host had to the one before";
            sent += entry.bytes.size();
        } else {
            received += entry.bytes.size();
        }
    }
    EXPECT_EQ(sent, kRequests * kFrameBytes);
    EXPECT_EQ(received, kRequests * kFrameBytes);
}

class PadlinkTapReplug : public testsupport::PluggableDevice {};

TEST_F(PadlinkTapReplug, HangsUpTheHostsSideWhileTheDeviceIsAwayAndOffersItAgain)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << "only a privileged process can hang up a pseudo-terminal (TIOCVHANGUP)";
    ASSERT_TRUE(pyserialInstalled()) << "install python3-serial (scripts/setup.sh)";
    plugIn();
    std::unique_ptr<testsupport::EchoingDevice> echo = std::make_unique<testsupport::EchoingDevice>(*peer);
    const std::string link = dir.file("host"), record = dir.file("tap.jsonl");
    auto tap = padlink({"tap", device, "--link", link, "--record", record, "--timestamps=elapsed"});
    ASSERT_TRUE(tap->waitForText("the host's side is /dev/pts/")) << tap->errors();
    auto host = serialHost({"interactive", link}, true);
    host->write("echo before\n");
    ASSERT_TRUE(host->waitForText("echoed before\n")) << host->output() << host->errors();

    echo.reset(); // the peer's thread must not write to a hung-up terminal
    ASSERT_NO_FATAL_FAILURE(takeAway());
    ASSERT_TRUE(tap->waitForText("device gone: the host's side hung up")) << tap->output() << tap->errors();
    host->write("await-hangup\n");
    ASSERT_TRUE(host->waitForText("hung up")) << host->output() << host->errors();
    EXPECT_FALSE(std::filesystem::exists(link));

    bringBack();
    echo = std::make_unique<testsupport::EchoingDevice>(*peer);
    ASSERT_TRUE(tap->waitForText("device back: the host's side is now /dev/pts/")) << tap->output();
    host->write("reopen\necho after\n");
    ASSERT_TRUE(host->waitForText("echoed after\n")) << host->output() << host->errors();
    EXPECT_EQ(tap->stop(SIGINT), 0) << tap->errors();
    echo.reset();

    // Shown stamped, both ways, and recorded with the outage.
    for (const char* direction : {"TX", "RX"})
        EXPECT_TRUE(std::regex_search(tap->output(), std::regex(std::string(R"(\n\[[0-9]+\.[0-9]{3}\] )") +
                                                                direction + " [0-9]+ bytes\n")))
            << tap->output();
    const padlinktool::Capture capture = padlinktool::readCapture(record);
    EXPECT_EQ(bytesOf(capture, Direction::sent), "beforeafter");
    EXPECT_EQ(bytesOf(capture, Direction::received), "beforeafter");
    std::string events;
    for (const padlinktool::CaptureRecord& entry : capture.records)
        events += entry.event.empty() ? "" : entry.event + ";";
    EXPECT_EQ(events, "device gone;device back;");
}

// The device comes back, but the host's side cannot be offered again (the
// folder of --link went meanwhile): tap says so and stops as a stop signal
// stops it, the link first, so that the link's reader hands no chunk of the
// streaming device to a tap that is gone.
TEST(PadlinkTap, StopsWhenTheHostsSideCannotBeOfferedAgain)
{
    TempDir dir;
    padlinkkit::VirtualPeripheral peripheral;
    const std::string device = dir.file("device"), folder = dir.file("host");
    ASSERT_EQ(peripheral.keepLinkAt(device), "");
    padlinkkit::PeripheralOptions streaming;
    streaming.streamBytesPerSecond = 100000; // the line's rate: chunks keep coming while tap stops
    peripheral.start(streaming);
    std::filesystem::create_directory(folder);
    auto tap = padlink({"tap", device, "--link", folder + "/port", "--show", "none"});
    ASSERT_TRUE(tap->waitForText("the host's side is")) << tap->errors();

    EXPECT_EQ(peripheral.command("unplug").rfind("ok unplugged", 0), 0u);
    ASSERT_TRUE(tap->waitForText("device gone")) << tap->output() << tap->errors();
    std::filesystem::remove_all(folder);
    EXPECT_EQ(peripheral.command("replug").rfind("ok", 0), 0u);

    EXPECT_EQ(tap->wait(), 2) << tap->output() << tap->errors();
    EXPECT_NE(tap->errors().find("is back, but the host cannot be offered a terminal again: " + folder +
                                 "/port: cannot make a symbolic link there; tap stops"),
              std::string::npos)
        << tap->errors();
    EXPECT_NE(tap->output().find("tap stopped\n"), std::string::npos) << tap->output();
}

// --link makes a symbolic link and replaces only one to a pseudo-terminal:
// a file or a device node at that path (a slip of the hand, --link
// /dev/ttyUSB0), or a link of the user's own, is left as it is.
TEST(PadlinkTap, LeavesAnythingButALinkToAPseudoTerminalAtTheLinkPathAlone)
{
    TempDir dir;
    padlinkkit::VirtualPeripheral peripheral;
    const std::string notes = dir.file("notes.txt"), ownLink = dir.file("profile");
    std::ofstream(notes) << "keep me\n";
    ASSERT_EQ(symlink(notes.c_str(), ownLink.c_str()), 0);
    for (const std::string& taken : {notes, ownLink}) {
        auto tap = padlink({"tap", peripheral.devicePath(), "--link", taken});
        EXPECT_EQ(tap->wait(), 2) << taken;
        EXPECT_NE(tap->errors().find("is there and is not a link to a pseudo-terminal"), std::string::npos)
            << tap->errors();
        EXPECT_EQ(contentOf(taken), "keep me\n");
    }
    char target[4096] = {};
    EXPECT_GT(readlink(ownLink.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), notes);
}
