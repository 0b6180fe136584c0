// SPDX-License-Identifier: MIT
// The link's entry points against a real pseudo-terminal. CTest runs every
// test in its own process, so each one starts from a freshly loaded library.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/threadState.h"

using testsupport::ChunkRecorder;
using testsupport::Pty;
using testsupport::StdoutCapture;
using testsupport::waitUntil;

namespace {

constexpr const char* kExit = "readSerialDataLoop exit";
constexpr const char* kNotTheReader = "padLink: readSerialDataLoop runs only as the link's reader thread, which "
                                      "startPadLink starts; this call returns at once\n";

using LinkTest = testsupport::LinkOnPty;

} // namespace

TEST(LinkLifecycle, DefaultDeviceIsTtyUsb0AndEachStartAfterAStopTriesItAgain)
{
    struct stat info{};
    if (stat("/dev/ttyUSB0", &info) == 0)
        GTEST_SKIP() << "a real /dev/ttyUSB0 exists here";
    ChunkRecorder recorder;
    registerRecDataCallback(recorder.handler());
    StdoutCapture out;
    const std::string failed = "open port is failed, address: /dev/ttyUSB0\n";
    startPadLink();
    EXPECT_EQ(out.text(), failed);
    errno = 0;
    EXPECT_EQ(sendData("x", 1), -1);
    EXPECT_EQ(errno, ENODEV);
    char buffer[8];
    EXPECT_EQ(readData(buffer, sizeof buffer), -1);
    startPadLink(); // running: the reader looks for the device, start does nothing
    stopPadLink();
    startPadLink(); // stopped: tries at once
    stopPadLink();
    EXPECT_EQ(out.text(), failed + kExit + failed + kExit);
    EXPECT_EQ(recorder.byteCount(), 0u);
}

TEST(LinkLifecycle, StopBeforeStartPrintsNothing)
{
    StdoutCapture out;
    stopPadLink();
    errno = 0;
    EXPECT_EQ(sendData("x", 1), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(m_serialReadThread, nullptr);
}

TEST_F(LinkTest, StartStopStartOpensOnceAndRunsANewReader)
{
    StdoutCapture out;
    startPadLink();
    startPadLink(); // already running: nothing happens
    EXPECT_EQ(out.text(), "open port ok\n");
    std::thread* firstReader = m_serialReadThread;
    ASSERT_NE(firstReader, nullptr);

    stopPadLink();
    EXPECT_EQ(out.text(), std::string("open port ok\n") + kExit);
    EXPECT_EQ(m_serialReadThread, nullptr);
    stopPadLink(); // stopped: nothing changes

    Pty other;
    setSerialName(other.path()); // the port exists: the new path is never used
    startPadLink();
    EXPECT_NE(m_serialReadThread, nullptr);
    pty.send("again", 5);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 5; }));
    stopPadLink();
    EXPECT_EQ(out.text(), std::string("open port ok\n") + kExit + kExit);
}

TEST_F(LinkTest, ReaderThreadCarriesItsNameWhileItRuns)
{
    EXPECT_EQ(testsupport::threadsNamed("padLink-reader"), 0);
    startPadLink();
    EXPECT_EQ(testsupport::threadsNamed("padLink-reader"), 1);
    stopPadLink();
    // The joined reader stays listed until the kernel has finished it.
    EXPECT_TRUE(waitUntil([] { return testsupport::threadsNamed("padLink-reader") == 0; }));
}

// A program the host starts must not keep the device open: an adapter held
// that way cannot be freed when unplugged and returns under another name.
TEST_F(LinkTest, ProgramsTheHostStartsDoNotHoldThePort)
{
    startPadLink();
    testsupport::Process child({"/bin/sleep", "30"}, {});
    const std::string fds = "/proc/" + std::to_string(child.pid()) + "/fd";
    std::error_code error;
    int seen = 0;
    for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
        ++seen;
        std::error_code none;
        EXPECT_NE(std::filesystem::read_symlink(fd.path(), none), pty.path()) << fd.path();
    }
    EXPECT_GE(seen, 3) << "the child's descriptors could not be read";
}

TEST_F(LinkTest, StartConfiguresTheLineAtOneMegabaudRaw)
{
    startPadLink();
    termios line{};
    tcgetattr(pty.slave(), &line);
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B1000000));
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(m_serialOpenOptions.speed, SerialPort::Baud1000000);
    EXPECT_EQ(m_serialOpenOptions.minReadChars, 0);
    EXPECT_EQ(m_serialOpenOptions.readTimeoutTenths, 0);
}

// A line an earlier program left watching the modem lines (-clocal) hangs
// up when carrier drops; one left unable to receive (-cread) gives nothing.
// The link's line ignores the modem lines and receives, whatever it found.
// (A pseudo-terminal refuses -cread; the kernel rig shows it on a UART.)
TEST_F(LinkTest, StartSetsLocalAndReceiveOnALineLeftWithout)
{
    termios left{};
    ASSERT_EQ(tcgetattr(pty.slave(), &left), 0);
    left.c_cflag &= ~CLOCAL;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &left), 0);
    ASSERT_EQ(tcgetattr(pty.slave(), &left), 0);
    ASSERT_EQ(left.c_cflag & CLOCAL, 0u) << "this terminal keeps no -clocal";
    startPadLink();
    termios line{};
    tcgetattr(pty.slave(), &line);
    EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
}

TEST_F(LinkTest, AllByteValuesCrossTheLinkUnchangedBothWays)
{
    startPadLink();
    const std::vector<uint8_t> bytes = testsupport::allByteValues();
    pty.send(bytes);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() >= 256; }));
    EXPECT_EQ(recorder.bytes(), bytes);

    StdoutCapture out;
    EXPECT_EQ(sendData(bytes.data(), 256), 256);
    EXPECT_EQ(pty.receive(256), bytes);
    EXPECT_EQ(out.text(), "send data\n");
}

TEST_F(LinkTest, SendPrintsOnEveryCallAndZeroLengthWritesNothing)
{
    startPadLink();
    StdoutCapture out;
    EXPECT_EQ(sendData("", 0), 0);
    EXPECT_EQ(sendData("ab", 2), 2);
    EXPECT_EQ(out.text(), "send data\nsend data\n");
    EXPECT_EQ(pty.receive(2), (std::vector<uint8_t>{'a', 'b'}));
}

TEST_F(LinkTest, BytesQueuedWhileStoppedArriveInChunksOfAtMost1024)
{
    startPadLink();
    stopPadLink();
    // The port stays open while stopped: sending still works...
    EXPECT_EQ(sendData("s", 1), 1);
    // ...and what the peer sends now waits in the system's queue.
    std::vector<uint8_t> burst(2500);
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<uint8_t>(i * 7);
    pty.send(burst);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder.byteCount(), 0u);

    startPadLink();
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == burst.size(); }));
    EXPECT_EQ(recorder.bytes(), burst);
    const std::vector<int> sizes = recorder.chunkSizes();
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 1024);
    for (int size : sizes)
        EXPECT_LE(size, 1024);
}

TEST_F(LinkTest, BytesWithoutACallbackAreDroppedAndTheReaderGoesOn)
{
    startPadLink();
    stopPadLink();
    unrigsterRecDataCallback(0);
    pty.send("lost", 4);
    ASSERT_TRUE(waitUntil([&] { return testsupport::bytesWaiting(pty.slave()) == 4; }));
    startPadLink();
    // Read off the line is not yet dropped: the reader looks for a callback
    // after its read. Once read, the bytes are dropped by the time the reader
    // next pauses (it sleeps nowhere in between).
    ASSERT_TRUE(waitUntil([&] { return testsupport::bytesWaiting(pty.slave()) == 0; }));
    ASSERT_TRUE(waitUntil([] { return testsupport::sleepingInAPause("padLink-reader"); }));
    EXPECT_EQ(registerRecDataCallback(recorder.handler()), 1);
    pty.send("kept", 4);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 4; }));
    EXPECT_EQ(recorder.bytes(), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

TEST(LinkCallbacks, RegistrationResultsAreAlwaysOne)
{
    EXPECT_EQ(unrigsterRecDataCallback(7), 1); // empty slot
    EXPECT_EQ(registerRecDataCallback([](const char*, int) {}), 1);
    EXPECT_EQ(unrigsterRecDataCallback(-3), 1);
    EXPECT_FALSE(m_recvDataCallback);
    EXPECT_EQ(registerRecDataCallback(RecvDataHandler()), 1); // empty callable empties the slot
    EXPECT_FALSE(m_recvDataCallback);
}

TEST_F(LinkTest, CallbackMaySendOnTheReaderThread)
{
    registerRecDataCallback([](const char* data, int length) { sendData(data, length); });
    startPadLink();
    pty.send("echo", 4);
    EXPECT_EQ(pty.receive(4), (std::vector<uint8_t>{'e', 'c', 'h', 'o'}));
}

TEST_F(LinkTest, CallbackThatThrowsLeavesTheReaderRunning)
{
    std::atomic<int> calls{0};
    registerRecDataCallback([&](const char*, int) {
        ++calls;
        throw std::runtime_error("host fault");
    });
    startPadLink();
    pty.send("a", 1);
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    pty.send("b", 1);
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
}

TEST_F(LinkTest, CallbackThatStopsTheLinkEndsTheReaderAndStartWorksAgain)
{
    std::atomic<int> calls{0};
    registerRecDataCallback([&](const char*, int) {
        ++calls;
        stopPadLink();
    });
    StdoutCapture out;
    startPadLink();
    pty.send("x", 1);
    ASSERT_TRUE(waitUntil([&] { return out.text().find(kExit) != std::string::npos; }));
    pty.send("y", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);

    registerRecDataCallback(recorder.handler());
    startPadLink(); // reaps the finished reader and runs a new one
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 1; }));
    EXPECT_EQ(recorder.bytes(), (std::vector<uint8_t>{'y'}));
    stopPadLink();
    EXPECT_EQ(out.text(), std::string("open port ok\n") + kExit + kExit);
}

TEST_F(LinkTest, ReplacingTheCallbackWhileRunningIsSafe)
{
    startPadLink();
    std::atomic<bool> feeding{true};
    std::thread peer([&] {
        while (feeding) {
            pty.send("0123456789", 10);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Each callable owns state that dies with it; a call of a destroyed one
    // shows up under the sanitizers.
    std::atomic<long> delivered{0};
    for (int i = 0; i < 300; ++i) {
        auto alive = std::make_shared<std::vector<char>>(64, 'a');
        registerRecDataCallback([alive, &delivered](const char*, int length) {
            (*alive)[0] = 'b';
            delivered += length;
        });
        if (i % 3 == 0)
            unrigsterRecDataCallback(0);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Once unregistering returns, the old callback is never called again.
    unrigsterRecDataCallback(0);
    const long settled = delivered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(delivered.load(), settled);
    feeding = false;
    peer.join();
    EXPECT_GT(settled, 0);
}

TEST_F(LinkTest, NoCallbackRunsAfterStopReturns)
{
    std::atomic<bool> stopped{false};
    std::atomic<bool> lateCall{false};
    registerRecDataCallback([&](const char*, int) {
        if (stopped)
            lateCall = true;
    });
    startPadLink();
    std::thread peer([&] {
        for (int i = 0; i < 200; ++i) {
            pty.send("z", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopPadLink();
    stopped = true;
    peer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(lateCall);
}

TEST_F(LinkTest, ConcurrentSendersAreAllDelivered)
{
    startPadLink();
    StdoutCapture quiet; // one "send data" line per send
    constexpr int kThreads = 4, kSends = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([t] {
            const char byte = static_cast<char>('A' + t);
            for (int i = 0; i < kSends; ++i)
                while (sendData(&byte, 1) != 1)
                    std::this_thread::yield();
        });
    const std::vector<uint8_t> got = pty.receive(kThreads * kSends);
    for (auto& sender : senders)
        sender.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kSends));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(std::count(got.begin(), got.end(), 'A' + t), kSends);
}

TEST_F(LinkTest, ExceptionTextInTheCallbacksMessageIsEscaped)
{
    registerRecDataCallback([](const char*, int) { throw std::runtime_error("fault\nopen port ok\x1b[2J"); });
    testsupport::StderrCapture err;
    startPadLink();
    pty.send("a", 1);
    ASSERT_TRUE(waitUntil([&] { return err.text().find('\n') != std::string::npos; }));
    stopPadLink();
    EXPECT_EQ(err.text(), "padLink: receive callback threw (fault\\x0aopen port ok\\x1b[2J); chunk dropped\n");
}

// A callback that ends the reader's thread leaves no reader running: the
// next start notices and runs a new one.
class ReaderThreadEnd : public testsupport::LinkOnPty, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReaderThreadEnd, NextStartRunsANewReader)
{
    const bool cancel = std::string(GetParam()) == "Cancel";
    registerRecDataCallback([cancel](const char*, int) {
        if (cancel) {
            pthread_cancel(pthread_self());
            pthread_testcancel();
        }
        pthread_exit(nullptr);
    });
    startPadLink();
    pty.send("x", 1);
    ASSERT_TRUE(waitUntil([] { return testsupport::threadsNamed("padLink-reader") == 0; }));
    registerRecDataCallback(recorder.handler());
    startPadLink();
    pty.send("y", 1);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 1; }));
    EXPECT_EQ(recorder.bytes(), (std::vector<uint8_t>{'y'}));
}

INSTANTIATE_TEST_SUITE_P(Ends, ReaderThreadEnd, ::testing::Values("PthreadExit", "Cancel"));

// readSerialDataLoop is the reader thread's body: a host thread that calls it
// gets no second reader, and its stop still joins the link's reader.
TEST_F(LinkTest, ReadSerialDataLoopOnAHostThreadReturnsAtOnce)
{
    testsupport::StderrCapture err;
    startPadLink();
    std::atomic<bool> returned{false};
    std::thread host([&] {
        readSerialDataLoop();
        returned = true;
        stopPadLink();
        EXPECT_EQ(m_serialReadThread, nullptr) << "the stop on this thread did not join the reader";
    });
    const bool returnedAtOnce = waitUntil([&] { return returned.load(); });
    if (!returnedAtOnce)
        stopPadLink(); // ends the second loop
    host.join();
    EXPECT_TRUE(returnedAtOnce);
    EXPECT_EQ(err.text(), kNotTheReader);
}

// Nor does the callback make a loop of its own inside the reader's.
TEST_F(LinkTest, ReadSerialDataLoopInsideTheCallbackReturnsAtOnce)
{
    testsupport::StderrCapture err;
    std::atomic<int> calls{0};
    registerRecDataCallback([&](const char*, int) {
        if (++calls == 1)
            readSerialDataLoop();
    });
    startPadLink();
    pty.send("a", 1);
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    pty.send("b", 1);
    EXPECT_TRUE(waitUntil([&] { return calls == 2; })) << "the callback's bytes went to a loop of its own";
    stopPadLink();
    EXPECT_EQ(err.text(), kNotTheReader);
}

// The line is set to return at once (VMIN 0, VTIME 0): with no byte waiting
// a read returns 0, not -1 with EAGAIN.
TEST_F(LinkTest, ReadDataOnAnIdleLineReturnsZero)
{
    startPadLink();
    stopPadLink(); // the port stays open; no reader takes the bytes
    char buffer[8];
    EXPECT_EQ(readData(buffer, sizeof buffer), 0);
    pty.send("ab", 2);
    int total = 0;
    EXPECT_TRUE(waitUntil([&] { return (total += std::max(readData(buffer, sizeof buffer), 0)) >= 2; }));
}
