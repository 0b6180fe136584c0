// SPDX-License-Identifier: MIT
// padlink peripheral --replay: a capture that the tap made of a host program
// (serialHost.py, pyserial) and the virtual peripheral, played back to the
// same host, gives it the same answers; a host that sends something else is
// told at the first byte that differs, with what was expected, and the replay
// goes on or stops as asked; a file that is no capture is refused with its line.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/captureFile.h"
#include "frame.h"
#include "captureHosts.h"
#include "support/padlinkTool.h"
#include "support/process.h"
#include "virtualPeripheral.h"

using padlinktool::Direction;
using testsupport::padlink;
using testsupport::pyserialInstalled;
using testsupport::serialHost;
using testsupport::Process;
using testsupport::TempDir;

namespace {

// The host's session: one frame a payload, each answer printed in hex.
std::string sessionOf(const std::string& port, const std::vector<std::string>& payloads)
{
    std::vector<std::string> args{"session", port};
    args.insert(args.end(), payloads.begin(), payloads.end());
    auto host = serialHost(args);
    EXPECT_EQ(host->wait(), 0) << host->errors();
    return host->output();
}

// A replay started on `capture`, and the terminal it offers.
struct ReplayRun {
    explicit ReplayRun(const std::string& capture, std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"peripheral", "--replay", capture});
        run = padlink(options);
        std::smatch found;
        if (run->waitForOutput([&](const std::string& out) {
                return std::regex_search(out, found, std::regex("virtual peripheral on (/dev/pts/[0-9]+) replaying"));
            }))
            path = found[1];
    }
    std::unique_ptr<Process> run;
    std::string path;
};

std::vector<uint8_t> frameOf(uint32_t sequence, const std::string& payload)
{
    std::vector<uint8_t> frame;
    padlinkkit::appendFrame(frame, sequence, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return frame;
}

// A capture written as the format says: the host sends "one" and "two" in
// frames, and the device answers each with the same frame.
std::string writtenCapture(const TempDir& dir)
{
    const std::string path = dir.file("written.jsonl");
    std::ofstream file(path);
    file << R"({"format":"padlink capture","version":1,"device":"/dev/ttyUSB0"})" << "\n";
    double seconds = 0.1;
    for (const auto& [sequence, payload] : {std::pair<uint32_t, std::string>{0, "one"}, {1, "two"}}) {
        const std::vector<uint8_t> frame = frameOf(sequence, payload);
        for (const Direction direction : {Direction::sent, Direction::received}) {
            file << padlinktool::captureLine(seconds, direction, frame.data(), frame.size()) << "\n";
            seconds += 0.05;
        }
    }
    return path;
}

} // namespace

TEST(PadlinkReplay, ACaptureOfTheTapGivesTheSameHostTheSameAnswers)
{
    ASSERT_TRUE(pyserialInstalled()) << "install python3-serial (scripts/setup.sh)";
    TempDir dir;
    const std::vector<std::string> payloads{"hello", std::string(200, 'x'), "\x01\x02\xff", "bye"};
    const std::string capture = dir.file("session.jsonl");
    std::string original;
    {
        padlinkkit::VirtualPeripheral peripheral;
        peripheral.start(padlinkkit::PeripheralOptions{});
        auto tap = padlink({"tap", peripheral.devicePath(), "--link", dir.file("host"), "--record", capture});
        ASSERT_TRUE(tap->waitForText("the host's side is")) << tap->errors();
        original = sessionOf(dir.file("host"), payloads);
        EXPECT_EQ(tap->stop(SIGINT), 0) << tap->errors();
    }
    EXPECT_EQ(testsupport::countOf(original, "a5 0"), 4) << original; // four answers

    ReplayRun replay(capture);
    ASSERT_FALSE(replay.path.empty()) << replay.run->output() << replay.run->errors();
    EXPECT_EQ(sessionOf(replay.path, payloads), original);
    EXPECT_TRUE(replay.run->waitForText("the capture is played to its end")) << replay.run->output();
    EXPECT_EQ(replay.run->stop(SIGINT), 0) << replay.run->output() << replay.run->errors();
    EXPECT_EQ(replay.run->output().find("parts from"), std::string::npos) << replay.run->output();
}

struct ChangedHostCase {
    const char* name;
    const char* onMismatch;
    bool goesOn; // the host still gets the capture's answer to its changed frame
};

void PrintTo(const ChangedHostCase& mode, std::ostream* out)
{
    *out << mode.name;
}

class PadlinkReplayChangedHost : public ::testing::TestWithParam<ChangedHostCase> {};

TEST_P(PadlinkReplayChangedHost, IsToldAtTheFirstByteThatDiffers)
{
    ASSERT_TRUE(pyserialInstalled()) << "install python3-serial (scripts/setup.sh)";
    TempDir dir;
    ReplayRun replay(writtenCapture(dir), {"--speed", "0", "--on-mismatch", GetParam().onMismatch});
    ASSERT_FALSE(replay.path.empty()) << replay.run->output() << replay.run->errors();
    auto host = serialHost({"session", replay.path, "one", "twX"});
    EXPECT_EQ(host->wait(), 0) << host->errors();
    // The first frame is 10 bytes; the second's payload starts at its 7th.
    const std::string told =
        "the host parts from the capture at host byte 18 (capture line 4, 0.200 s in): expected 6f ";
    ASSERT_TRUE(replay.run->waitForText(told)) << replay.run->output();
    EXPECT_NE(replay.run->output().find(", got 58 "), std::string::npos) << replay.run->output();
    const std::vector<uint8_t> two = frameOf(1, "two");
    std::string twoHex;
    for (const uint8_t byte : two) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%s%02x", twoHex.empty() ? "" : " ", byte);
        twoHex += pair;
    }
    EXPECT_EQ(host->output().find(twoHex) != std::string::npos, GetParam().goesOn) << host->output();
    if (!GetParam().goesOn)
        EXPECT_EQ(replay.run->wait(), 1) << replay.run->output();
    else
        EXPECT_EQ(replay.run->stop(SIGINT), 1) << replay.run->output();
    EXPECT_EQ(testsupport::countOf(replay.run->output(), "parts from"), 1) << replay.run->output();
}

INSTANTIATE_TEST_SUITE_P(Modes, PadlinkReplayChangedHost,
                         ::testing::Values(ChangedHostCase{"Continue", "continue", true},
                                           ChangedHostCase{"Stop", "stop", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// The device's answer waits its recorded time after the host's request: the
// host cannot have it sooner (only that bound is checked; a loaded machine
// may take longer).
TEST(PadlinkReplay, AnswersNoSoonerThanTheCaptureDid)
{
    ASSERT_TRUE(pyserialInstalled()) << "install python3-serial (scripts/setup.sh)";
    TempDir dir;
    const std::string path = dir.file("slow.jsonl");
    const std::vector<uint8_t> frame = frameOf(0, "slow");
    {
        std::ofstream file(path);
        file << R"({"format":"padlink capture","version":1})" << "\n"
             << padlinktool::captureLine(0.5, Direction::sent, frame.data(), frame.size()) << "\n"
             << padlinktool::captureLine(2.0, Direction::received, frame.data(), frame.size()) << "\n";
    }
    ReplayRun replay(path, {"--speed", "0.5"}); // half as fast: 3 s
    ASSERT_FALSE(replay.path.empty()) << replay.run->output() << replay.run->errors();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testsupport::countOf(sessionOf(replay.path, {"slow"}), "a5 00"), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(replay.run->stop(SIGINT), 0) << replay.run->output();
}

TEST(PadlinkReplay, RefusesAFileThatIsNoCaptureWithItsLine)
{
    TempDir dir;
    const std::string path = dir.file("bad.jsonl");
    std::ofstream(path) << R"({"format":"padlink capture","version":1})" "\n" R"({"t":0.1,"dir":"rx"})" "\n";
    auto run = padlink({"peripheral", "--replay", path});
    EXPECT_EQ(run->wait(), 2);
    EXPECT_EQ(run->errors(), "padlink: " + path + " line 2: \"data\" must be a string of the chunk's bytes\n");
}
