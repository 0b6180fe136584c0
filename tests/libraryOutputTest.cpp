// SPDX-License-Identifier: MIT
// The library's own lines beside a host that turned stdio synchronisation
// off and sends from several threads (tests/host/syncOffSenders).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/process.h"
#include "support/pty.h"

TEST(LibraryOutput, EverySendDataLineComesOutWholeAndOnceWithStdioUnsynchronised)
{
    testsupport::Pty pty;
    std::atomic<bool> draining{true};
    std::thread peer([&] { // keeps the line's queue from filling
        while (draining) {
            pty.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    testsupport::Process host({SYNC_OFF_SENDERS, pty.path(), "4", "20000"}, {});
    const int status = host.wait(std::chrono::seconds(600));
    draining = false;
    peer.join();
    ASSERT_EQ(status, 0) << host.errors();
    std::string expected = "open port ok\n";
    for (int i = 0; i < 80000; ++i)
        expected += "send data\n";
    expected += "readSerialDataLoop exit";
    EXPECT_EQ(testsupport::countOf(host.output(), "send data\n"), 80000);
    EXPECT_TRUE(host.output() == expected) << "garbled or duplicated lines; " << host.output().size() << " bytes for "
                                           << expected.size();
}

// The library's report of a throwing callback passes through the host's
// stream buffer, which sends it to the device: the send prints "send data"
// on the same thread while the report is being written.
TEST(LibraryOutput, AStreamBufferThatSendsThroughTheLinkReceivesTheLibrarysMessages)
{
    testsupport::Pty pty;
    testsupport::Process host({CONSOLE_ON_DEVICE, pty.path(), "5"}, {});
    std::string device;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (host.running() && std::chrono::steady_clock::now() < giveUp) { // a byte a chunk, until 5 came
        pty.send("x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<uint8_t> got = pty.drain();
        device.append(got.begin(), got.end());
    }
    const int status = host.wait(std::chrono::seconds(60));
    const std::vector<uint8_t> rest = pty.drain();
    device.append(rest.begin(), rest.end());
    EXPECT_EQ(status, 0) << host.output() << host.errors();
    EXPECT_NE(host.output().find("callbacks: 5"), std::string::npos) << host.output();
    EXPECT_NE(device.find("padLink: receive callback threw (first chunk refused); chunk dropped\n"), std::string::npos)
        << device;
}
