// SPDX-License-Identifier: MIT
// monitor --timestamps and --record, run as a user runs them with a
// pseudo-terminal playing the device: a line that arrives in pieces shows as
// one stamped line, what is typed shows stamped as sent, both go to the
// record as they came, and a record that cannot be written is said at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <thread>

#include "common/captureFile.h"
#include "captureHosts.h"
#include "support/padlinkTool.h"
#include "support/process.h"
#include "support/pty.h"

using padlinktool::Direction;
using testsupport::bytesOf;
using testsupport::padlink;
using testsupport::Pty;
using testsupport::TempDir;

TEST(PadlinkMonitorCapture, StampsWholeLinesBothWaysAndRecordsThem)
{
    TempDir dir;
    const std::string record = dir.file("session.jsonl");
    Pty pty;
    auto run = padlink({"monitor", pty.path(), "--show", "text", "--timestamps=elapsed", "--record", record}, true);
    ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
    // The link discards what came before it opened the port: send until shown.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        pty.send("x\n", 2);
        return run->waitForText("] RX x\n", std::chrono::milliseconds(100));
    }));
    pty.send("hel", 3);
    ASSERT_TRUE(run->waitForText("] RX hel")) << run->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the rest of the line in another read
    pty.send("lo\n", 3);
    ASSERT_TRUE(run->waitForText("lo\n")) << run->output();
    run->write("ping\n");
    EXPECT_EQ(pty.receive(5), std::vector<uint8_t>({'p', 'i', 'n', 'g', '\n'}));
    ASSERT_TRUE(run->waitForText("] TX ping\n")) << run->output();
    EXPECT_EQ(run->stop(SIGINT), 0) << run->errors();

    const std::regex stampedHello(R"((^|\n)\[[0-9]+\.[0-9]{3}\] RX hello\n)");
    EXPECT_TRUE(std::regex_search(run->output(), stampedHello)) << run->output();
    EXPECT_TRUE(std::regex_search(run->output(), std::regex(R"(\n\[[0-9]+\.[0-9]{3}\] TX ping\n)"))) << run->output();

    const padlinktool::Capture capture = padlinktool::readCapture(record);
    EXPECT_EQ(capture.device, pty.path());
    EXPECT_EQ(bytesOf(capture, Direction::sent), "ping\n");
    const std::string received = bytesOf(capture, Direction::received);
    EXPECT_EQ(received.substr(received.find("hel")), "hello\n");
    // The pieces as they came, each with its own time.
    size_t pieces = 0;
    for (const padlinktool::CaptureRecord& entry : capture.records)
        pieces += std::string(entry.bytes.begin(), entry.bytes.end()) == "hel" ||
                  std::string(entry.bytes.begin(), entry.bytes.end()) == "lo\n";
    EXPECT_EQ(pieces, 2u);
}

TEST(PadlinkMonitorCapture, ARecordThatCannotBeWrittenIsSaidAtOnce)
{
    for (const std::string file : {"/dev/full", "/nonexistent-folder/record.jsonl"}) {
        Pty pty;
        auto run = padlink({"monitor", pty.path(), "--record", file}, true);
        EXPECT_EQ(run->wait(), 2) << file;
        EXPECT_NE(run->errors().find("padlink: cannot write the record " + file + ": "), std::string::npos)
            << run->errors();
        EXPECT_EQ(run->output().find("monitoring"), std::string::npos) << run->output();
    }
}

// --timestamps alone stamps the time of day, and the DEVICE after it stays DEVICE.
TEST(PadlinkMonitorCapture, ABareTimestampsOptionStampsTheTimeOfDay)
{
    Pty pty;
    auto run = padlink({"monitor", "--timestamps", pty.path(), "--show", "text"}, true);
    ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        pty.send("hi\n", 3);
        return run->waitForText("] RX hi\n", std::chrono::milliseconds(100));
    }));
    EXPECT_EQ(run->stop(SIGINT), 0) << run->errors();
    EXPECT_TRUE(std::regex_search(run->output(), std::regex(R"(\n\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] RX hi\n)")))
        << run->output();
}
