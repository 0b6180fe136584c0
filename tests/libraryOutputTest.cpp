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
