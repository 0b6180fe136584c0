// SPDX-License-Identifier: MIT
// The link under faults and misuse: a full output queue, many start/stop
// cycles, and senders racing the reader. A vanishing device is in
// linkRecoveryTest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::ChunkRecorder;
using testsupport::Pty;
using testsupport::StdoutCapture;
using testsupport::waitUntil;

namespace {

class LinkFault : public testsupport::LinkOnPty {
protected:
    StdoutCapture quiet; // one "send data" line per send
};

} // namespace

TEST_F(LinkFault, FullOutputQueueNeverClaimsUnacceptedBytes)
{
    startPadLink();
    std::vector<uint8_t> pattern(4096);
    size_t accepted = 0;
    bool refused = false;
    for (int attempt = 0; attempt < 10000 && !refused; ++attempt) {
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<uint8_t>((accepted + i) % 251);
        errno = 0;
        const int n = sendData(pattern.data(), static_cast<int>(pattern.size()));
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
            refused = true;
        } else {
            EXPECT_LE(n, 4096);
            accepted += static_cast<size_t>(n);
            refused = n < 4096;
        }
    }
    ASSERT_TRUE(refused) << "the queue never filled";
    const std::vector<uint8_t> drained = pty.receive(accepted);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<uint8_t> rest = pty.drain();
    ASSERT_EQ(drained.size() + rest.size(), accepted);
    for (size_t i = 0; i < drained.size(); ++i)
        ASSERT_EQ(drained[i], i % 251) << "byte " << i;
}

TEST_F(LinkFault, ThousandStartStopCyclesLeaveNothingBehind)
{
    startPadLink();
    stopPadLink();
    // The joined reader stays listed until the kernel has finished it.
    ASSERT_TRUE(waitUntil([] { return testsupport::threadsNamed("padLink-reader") == 0; }));
    const int threads = testsupport::threadCount();
    const int descriptors = testsupport::openDescriptorCount();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        startPadLink();
        stopPadLink();
    }
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() == threads; }))
        << testsupport::threadCount() << " threads, " << threads << " before";
    EXPECT_EQ(testsupport::openDescriptorCount(), descriptors);
    EXPECT_EQ(testsupport::countOf(quiet.text(), "readSerialDataLoop exit"), 1001);
    EXPECT_EQ(testsupport::countOf(quiet.text(), "open port ok"), 1);

    startPadLink(); // and the link still works
    pty.send("alive", 5);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 5; }));
}

TEST_F(LinkFault, FourSendersWhileTheReaderDeliversLoseNothing)
{
    startPadLink();
    constexpr int kSenders = 4;
    constexpr size_t kBytesEach = 20000, kIncoming = 60000;
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([t, &failed] {
            const std::vector<char> block(100, static_cast<char>('A' + t));
            size_t sent = 0;
            const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
            while (sent < kBytesEach && !failed) {
                const int n = sendData(block.data(), static_cast<int>(std::min(block.size(), kBytesEach - sent)));
                if (n > 0)
                    sent += static_cast<size_t>(n);
                else if (std::chrono::steady_clock::now() > deadline)
                    failed = true;
                else
                    std::this_thread::yield();
            }
        });
    std::vector<uint8_t> incoming(kIncoming);
    for (size_t i = 0; i < incoming.size(); ++i)
        incoming[i] = static_cast<uint8_t>(i * 13);
    std::thread peerWriter([&] { pty.send(incoming); });
    const std::vector<uint8_t> atPeer = pty.receive(kSenders * kBytesEach);
    peerWriter.join();
    for (auto& sender : senders)
        sender.join();
    ASSERT_FALSE(failed);
    ASSERT_EQ(atPeer.size(), kSenders * kBytesEach);
    for (int t = 0; t < kSenders; ++t)
        EXPECT_EQ(std::count(atPeer.begin(), atPeer.end(), 'A' + t), static_cast<long>(kBytesEach));
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == kIncoming; }));
    EXPECT_EQ(recorder.bytes(), incoming);
}

// Hosts should call the lifecycle from one thread at a time; one that does
// not must still get a single reader, never two reading the same line.
TEST_F(LinkFault, StopAndStartRacingOnTwoThreadsKeepOneReaderAndTheByteOrder)
{
    std::mutex mutex;
    std::vector<uint8_t> received;
    std::vector<pid_t> readers; // thread ids in the order they delivered
    bool readerCameBack = false;
    registerRecDataCallback([&](const char* data, int length) {
        std::lock_guard<std::mutex> lock(mutex);
        received.insert(received.end(), data, data + length);
        const pid_t reader = gettid();
        if (readers.empty() || readers.back() != reader) {
            readerCameBack = readerCameBack || std::find(readers.begin(), readers.end(), reader) != readers.end();
            readers.push_back(reader);
        }
    });
    startPadLink();
    std::atomic<bool> racing{true};
    size_t sent = 0;
    std::thread peer([&] {
        while (racing) {
            const uint8_t byte = static_cast<uint8_t>(sent % 251);
            pty.send(&byte, 1);
            ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Each round a stop and a start meet, the start a little later each
    // time, so that it falls at every point of the stop's wait for the reader.
    constexpr int kRounds = 200;
    std::atomic<int> round{0}, arrived{0};
    std::atomic<bool> abandoned{false};
    auto racer = [&](bool stops) {
        for (int mine = 1; mine <= kRounds; ++mine) {
            while (round < mine && !abandoned)
                std::this_thread::yield();
            if (abandoned)
                return;
            if (stops) {
                stopPadLink();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50 * (mine % 30)));
                startPadLink();
            }
            ++arrived;
        }
    };
    std::thread stopper(racer, true), starter(racer, false);
    for (int next = 1; next <= kRounds && !abandoned; ++next) {
        round = next;
        if (!waitUntil([&] { return arrived == 2 * next; })) {
            ADD_FAILURE() << "a stop waits for a reader that a start kept running";
            abandoned = true;
        }
    }
    starter.join();
    if (abandoned)
        stopPadLink(); // lets that reader end, and with it the stop
    stopper.join();
    racing = false;
    peer.join();

    startPadLink();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size() >= sent;
    }));
    // The readers that the stops joined stay listed until the kernel has
    // finished them; a second reader beside this one would stay.
    EXPECT_TRUE(waitUntil([] { return testsupport::threadsNamed("padLink-reader") == 1; }))
        << testsupport::threadsNamed("padLink-reader") << " readers";
    stopPadLink();
    EXPECT_TRUE(waitUntil([] { return testsupport::threadsNamed("padLink-reader") == 0; }));

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(readerCameBack) << "an earlier reader delivered again after a later one";
    ASSERT_EQ(received.size(), sent);
    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], i % 251) << "byte " << i;
}
