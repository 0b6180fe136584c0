// The link losing its device and getting it back. The device path is a
// symbolic link in a scratch folder: pointing it at a fresh pseudo-terminal
// plays a replugged adapter, closing the peer side plays pulling it out (the
// far side then hangs up, as an unplugged USB adapter does).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::ChunkRecorder;
using testsupport::countOf;
using testsupport::Pty;
using testsupport::StderrCapture;
using testsupport::StdoutCapture;
using testsupport::waitUntil;

namespace {

constexpr const char* kOpened = "open port ok\n";
constexpr const char* kLost = "padLink: lost ";

double readerCpuSeconds()
{
    clockid_t clock;
    timespec used{};
    if (m_serialReadThread == nullptr || pthread_getcpuclockid(m_serialReadThread->native_handle(), &clock) != 0)
        return 0;
    clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

class LinkRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSerialName(device);
        registerRecDataCallback(recorder.handler());
    }
    void TearDown() override
    {
        stopPadLink();
        unrigsterRecDataCallback(0);
    }

    // A new peripheral appears under the device path.
    Pty& plugIn()
    {
        peer = testsupport::plugInAt(device);
        return *peer;
    }
    // The peripheral goes away; its node vanishes with it.
    void pullOut() { testsupport::pullOutFrom(device, *peer); }

    // A running link whose device was pulled out, once the loss is noticed.
    void runThenLoseTheDevice()
    {
        plugIn();
        startPadLink();
        pullOut();
        ASSERT_TRUE(waitUntil([&] { return losses() == 1; }));
    }

    int opens() { return countOf(out.text(), kOpened); }
    int losses() { return countOf(err.text(), kLost); }
    // Whether bytes from `from` (the current peer by default) reach the
    // callback. "open port ok" comes before the link configures and flushes
    // the line, so bytes sent right after it may be discarded: the peer says
    // it again until it is heard.
    bool bytesFlow(const std::string& text, Pty* from = nullptr)
    {
        Pty& sender = from != nullptr ? *from : *peer;
        const size_t before = recorder.byteCount();
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            sender.send(text.data(), text.size());
            if (waitUntil([&] { return recorder.byteCount() >= before + text.size(); }, std::chrono::seconds(1)))
                return true;
        }
        return false;
    }

    testsupport::TempDir dir;
    const std::string device = dir.file("peripheral");
    std::unique_ptr<Pty> peer;
    ChunkRecorder recorder;
    StdoutCapture out;
    StderrCapture err;
};

} // namespace

TEST_F(LinkRecovery, PeerClosingClosesThePortOnceAndTheReaderWaitsCalmly)
{
    plugIn();
    const int descriptorsBefore = testsupport::openDescriptorCount();
    startPadLink();
    ASSERT_TRUE(bytesFlow("before"));
    EXPECT_EQ(testsupport::openDescriptorCount(), descriptorsBefore + 1);

    pullOut();
    ASSERT_TRUE(waitUntil([&] { return losses() == 1; }));
    EXPECT_NE(err.text().find(std::string(kLost) + device + " ("), std::string::npos) << err.text();
    // The port's descriptor is closed, so the kernel can free the device
    // (pullOut closed the peer's side as well).
    EXPECT_EQ(testsupport::openDescriptorCount(), descriptorsBefore - 1);
    errno = 0;
    EXPECT_EQ(sendData("x", 1), -1);
    EXPECT_EQ(errno, ENODEV);

    const double cpuBefore = readerCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = readerCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(cpu, wall / 2) << "the reader spins while the device is away";
    EXPECT_EQ(losses(), 1) << "one line per loss, not one per pass";
    EXPECT_EQ(opens(), 1);
    EXPECT_NE(m_serialReadThread, nullptr);
}

TEST_F(LinkRecovery, ReturningDeviceIsReopenedWithoutAHostCall)
{
    plugIn();
    startPadLink();
    for (int round = 1; round <= 3; ++round) {
        pullOut();
        ASSERT_TRUE(waitUntil([&] { return losses() == round; }));
        Pty& back = plugIn();
        ASSERT_TRUE(waitUntil([&] { return opens() == round + 1; })) << out.text();
        ASSERT_TRUE(bytesFlow("round " + std::to_string(round)));
        EXPECT_EQ(sendData("up", 2), 2);
        EXPECT_EQ(back.receive(2), (std::vector<uint8_t>{'u', 'p'}));
        termios line{};
        tcgetattr(back.slave(), &line);
        EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B1000000));
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);
    }
    EXPECT_EQ(countOf(out.text(), "open port is failed"), 0);
}

TEST_F(LinkRecovery, DeviceAbsentAtStartIsAwaitedAndRenamingWhileWaitingTakesEffect)
{
    startPadLink(); // nothing under the path yet
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(out.text(), "open port is failed, address: " + device + "\n") << "one failure line, not one per try";
    EXPECT_EQ(sendData("x", 1), -1);

    Pty elsewhere;
    setSerialName(elsewhere.path());
    ASSERT_TRUE(waitUntil([&] { return opens() == 1; }));
    ASSERT_TRUE(bytesFlow("moved", &elsewhere));

    // A healthy port ignores a new name; a link that finds its path later works too.
    setSerialName(device);
    EXPECT_EQ(sendData("y", 1), 1);
    EXPECT_EQ(elsewhere.receive(1), (std::vector<uint8_t>{'y'}));
}

TEST_F(LinkRecovery, SymbolicLinkCreatedAfterStartIsOpened)
{
    startPadLink();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    plugIn();
    ASSERT_TRUE(waitUntil([&] { return opens() == 1; }));
    ASSERT_TRUE(bytesFlow("late"));
}

TEST_F(LinkRecovery, NodeThatExistsButCannotBeOpenedIsReportedOncePerOutage)
{
    ASSERT_NO_FATAL_FAILURE(runThenLoseTheDevice());
    std::filesystem::create_directory(device); // present, but open() fails
    const std::string failed = "open port is failed, address: " + device + "\n";
    ASSERT_TRUE(waitUntil([&] { return countOf(out.text(), failed) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // several more tries
    EXPECT_EQ(countOf(out.text(), failed), 1);

    std::filesystem::remove(device);
    plugIn();
    ASSERT_TRUE(waitUntil([&] { return opens() == 2; }));
    ASSERT_TRUE(bytesFlow("fixed"));
}

TEST_F(LinkRecovery, StartAfterAStopReopensALostPortAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(runThenLoseTheDevice());
    stopPadLink();
    Pty& back = plugIn();
    startPadLink();
    EXPECT_EQ(opens(), 2);
    EXPECT_EQ(sendData("now", 3), 3);
    EXPECT_EQ(back.receive(3), (std::vector<uint8_t>{'n', 'o', 'w'}));
}

// A send racing the reader's close of a lost port must fail, never write to
// whatever file the process opens next under the freed descriptor number.
TEST_F(LinkRecovery, SendRacingALossNeverLandsInAnotherFile)
{
    std::atomic<bool> running{true};
    std::atomic<long> strayBytes{0};
    std::thread sender([&] {
        while (running)
            sendData("stray", 5);
    });
    std::thread opener([&] { // grabs the lowest free descriptor over and over
        while (running) {
            const int fd = memfd_create("bystander", 0);
            std::this_thread::yield();
            struct stat info{};
            fstat(fd, &info);
            strayBytes += info.st_size;
            close(fd);
        }
    });
    plugIn();
    startPadLink();
    for (int round = 1; round <= 10; ++round) {
        ASSERT_TRUE(waitUntil([&] { return opens() == round; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pullOut();
        ASSERT_TRUE(waitUntil([&] { return losses() == round; }));
        plugIn();
    }
    running = false;
    sender.join();
    opener.join();
    EXPECT_EQ(strayBytes.load(), 0);
}

// A UART slot without a chip opens fine and fails every read. Reopening it
// over and over must not print a pair of messages each time: the loss is
// reported once, the link tries less and less often, and only a device that
// stays usable is announced.
TEST_F(LinkRecovery, PortThatFailsEveryReadIsReportedOnceUntilAWorkingDeviceReturns)
{
    // This process's own memory, read at address 0, plays such a slot: it
    // opens for reading and writing, and every read fails with EIO.
    if (access("/proc/self/mem", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/proc/self/mem cannot be opened here";
    std::filesystem::create_symlink("/proc/self/mem", device);
    startPadLink();
    ASSERT_TRUE(waitUntil([&] { return losses() == 1; }));
    EXPECT_NE(err.text().find(" (Input/output error)"), std::string::npos) << err.text();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // dozens of tries at the first pace
    EXPECT_EQ(losses(), 1) << err.text();
    EXPECT_EQ(opens(), 1) << "only the host's start announces it";
    errno = 0;
    EXPECT_EQ(sendData("x", 1), -1);

    plugIn(); // a working device under the same path
    ASSERT_TRUE(waitUntil([&] { return opens() == 2; })) << out.text();
    ASSERT_TRUE(bytesFlow("steady"));
    pullOut(); // its loss is a new outage, reported again
    ASSERT_TRUE(waitUntil([&] { return losses() == 2; }));
}

// An unplugged adapter refuses writes at once, while its reads may look like
// an idle line for a while: the send itself notices the loss.
TEST_F(LinkRecovery, SendAfterTheDeviceWentAwayFailsWithENODEVAndReportsTheLossOnce)
{
    plugIn();
    startPadLink();
    ASSERT_TRUE(bytesFlow("up"));
    stopPadLink(); // no reader to notice it first
    peer->closeMaster();
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        EXPECT_EQ(sendData("x", 1), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    EXPECT_EQ(losses(), 1) << err.text();
    EXPECT_NE(err.text().find(std::string(kLost) + device + " ("), std::string::npos) << err.text();
}
