// SPDX-License-Identifier: MIT
// The link losing its device and getting it back. The device path is a
// symbolic link in a scratch folder. Closing the peer side plays pulling an
// adapter out for good (the far side then hangs up, as an unplugged USB
// adapter does); pointing the path at a fresh pseudo-terminal plays another
// adapter taking its name. Hanging the terminal up while its node leaves the
// path, and putting the node back, plays the link's own adapter going away
// and coming back: a pseudo-terminal that ended never returns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/threadState.h"

using testsupport::blockedIn;
using testsupport::ChunkRecorder;
using testsupport::countOf;
using testsupport::Pty;
using testsupport::StderrCapture;
using testsupport::StdoutCapture;
using testsupport::taskNamed;
using testsupport::waitUntil;

namespace {

constexpr const char* kOpened = "open port ok\n";
constexpr const char* kLost = "padLink: lost ";
// Longer than a reopened port's probation (half a second). A wait to reach
// that state, not a deadline.
constexpr auto kPastProbation = std::chrono::milliseconds(600);

// Whether bytes from `sender` reach the callback that records into
// `recorder`. Bytes that arrive before the link configures and flushes the
// line may be discarded: the peer says it again until it is heard.
bool bytesFlowTo(ChunkRecorder& recorder, Pty& sender, const std::string& text)
{
    const size_t before = recorder.byteCount();
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        sender.send(text.data(), text.size());
        if (waitUntil([&] { return recorder.byteCount() >= before + text.size(); }, std::chrono::seconds(1)))
            return true;
    }
    return false;
}

// Waits until a reopened port has served its probation: its time, and then
// a pass of the reader that found the port usable (one that delivers bytes
// sent after the time; the next bytes show that its pass is over). A port
// lost after that is a new outage, reported again; one lost sooner continues
// the outage, quietly.
void serveProbation(ChunkRecorder& recorder, Pty& peer)
{
    std::this_thread::sleep_for(kPastProbation);
    ASSERT_TRUE(bytesFlowTo(recorder, peer, "p"));
    ASSERT_TRUE(bytesFlowTo(recorder, peer, "q"));
}

double readerCpuSeconds()
{
    clockid_t clock;
    timespec used{};
    if (m_serialReadThread == nullptr || pthread_getcpuclockid(m_serialReadThread->native_handle(), &clock) != 0)
        return 0;
    clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Standard output turned into a full pipe that nobody reads, as a daemon's is
// when its log reader stalls: the next write to it blocks. Nothing may print
// to standard output until release(), gtest's failure reports included.
class StalledStdout {
public:
    StalledStdout()
    {
        std::fflush(stdout);
        if (pipe2(ends_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        fcntl(ends_[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(ends_[1], filler.data(), filler.size()) > 0) {
        }
        while (write(ends_[1], ".", 1) > 0) { // to the last byte
        }
        fcntl(ends_[1], F_SETFL, 0);
        saved_ = dup(STDOUT_FILENO);
        dup2(ends_[1], STDOUT_FILENO);
        close(ends_[1]);
    }
    ~StalledStdout() { release(); }
    StalledStdout(const StalledStdout&) = delete;
    StalledStdout& operator=(const StalledStdout&) = delete;

    // Puts standard output back and reads the pipe to its end, which lets a
    // write blocked on it finish. Returns what was written after the filler.
    std::string release()
    {
        if (saved_ < 0)
            return "";
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(ends_[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        close(ends_[0]);
        return text.substr(std::min(text.find_first_not_of('.'), text.size()));
    }

private:
    int ends_[2] = {-1, -1};
    int saved_ = -1;
};

// Whether the thread named `name` is blocked in a write to descriptor `fd`.
bool threadWritingTo(const std::string& name, int fd)
{
    const auto [call, firstArgument] = blockedIn(name);
    return (call == SYS_write || call == SYS_writev) && firstArgument == "0x" + std::to_string(fd);
}

// How often the reader thread went to sleep so far (voluntary context switches).
long readerWakeups()
{
    std::ifstream status(taskNamed("padLink-reader") / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(24));
    return 0;
}

// Playing the link's own device coming back hangs a pseudo-terminal up,
// which only a privileged process may do.
constexpr const char* kCannotHangUp = "only a privileged process can hang up a pseudo-terminal (TIOCVHANGUP)";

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
    // The peripheral goes away for good; its node vanishes with it.
    void pullOut() { testsupport::pullOutFrom(device, *peer); }

    // The link's own device goes away (its node leaves the path, and every
    // descriptor of it hangs up) and comes back.
    void takeAway()
    {
        std::filesystem::remove(device);
        ASSERT_TRUE(peer->hangUp());
    }
    void bringBack() { std::filesystem::create_symlink(peer->path(), device); }

    // A running link whose device went away, once the loss is noticed.
    void runThenLoseTheDevice()
    {
        plugIn();
        startPadLink();
        ASSERT_NO_FATAL_FAILURE(takeAway());
        ASSERT_TRUE(waitUntil([&] { return losses() == 1; }));
    }

    int opens() { return countOf(out.text(), kOpened); }
    // Losses of this test's device: a start may first report the loss of a port
    // an earlier test left open (nothing watched it while the link was stopped).
    int losses() { return countOf(err.text(), std::string(kLost) + device + " ("); }
    // How many "open port ok" lines had been printed when the first bytes
    // from `from` reached the callback. The peer says a byte every few
    // milliseconds until it is heard (bytes before the link configures the
    // line may be discarded), so the first bytes follow the open closely.
    int opensWhenFirstBytesArrive(Pty& from)
    {
        std::atomic<int> opensSeen{-1};
        registerRecDataCallback([&](const char*, int) {
            if (opensSeen.load() < 0)
                opensSeen = opens();
        });
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
        while (opensSeen.load() < 0 && std::chrono::steady_clock::now() < deadline) {
            from.send("x", 1);
            waitUntil([&] { return opensSeen.load() >= 0; }, std::chrono::milliseconds(5));
        }
        registerRecDataCallback(recorder.handler()); // the lambda above is not called again
        return opensSeen.load();
    }

    // Whether bytes from `from` (the current peer by default) reach the
    // callback. Bytes that arrive before the link configures and flushes the
    // line may be discarded: the peer says it again until it is heard.
    bool bytesFlow(const std::string& text, Pty* from = nullptr)
    {
        return bytesFlowTo(recorder, from != nullptr ? *from : *peer, text);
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
    const long wakeupsBefore = readerWakeups();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = readerCpuSeconds() - cpuBefore;
    const long wakeups = readerWakeups() - wakeupsBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(cpu, wall / 2) << "the reader spins while the device is away";
    // A count, not a time: it rests until its next look (ten a second), not
    // a 1 ms pause per pass. A slow machine can only make it smaller.
    EXPECT_LT(static_cast<double>(wakeups), wall * 100) << "the reader keeps polling while the device is away";
    EXPECT_EQ(losses(), 1) << "one line per loss, not one per pass";
    EXPECT_EQ(opens(), 1);
    EXPECT_NE(m_serialReadThread, nullptr);
}

// While its device is away the reader rests until its next look for it; a
// stop ends the rest and leaves no reader behind.
TEST_F(LinkRecovery, StopWhileTheReaderRestsEndsIt)
{
    startPadLink(); // nothing under the path
    ASSERT_TRUE(waitUntil([] { return blockedIn("padLink-reader").first == SYS_futex; })) << "the reader never rests";
    stopPadLink();
    EXPECT_EQ(m_serialReadThread, nullptr);
    // A joined reader stays listed until the kernel has finished it: a moment
    // that an emulated machine makes long enough to see.
    EXPECT_TRUE(waitUntil([] { return taskNamed("padLink-reader").empty(); })) << "a reader thread is left";
    EXPECT_EQ(countOf(out.text(), "readSerialDataLoop exit"), 1);

    startPadLink(); // and again: a new reader rests, and stops as well
    ASSERT_TRUE(waitUntil([] { return blockedIn("padLink-reader").first == SYS_futex; }));
    stopPadLink();
    EXPECT_TRUE(waitUntil([] { return taskNamed("padLink-reader").empty(); }));
    EXPECT_EQ(countOf(out.text(), "readSerialDataLoop exit"), 2);
}

// A host that watches standard output for "open port ok" learns that its
// device is back before the device's bytes reach it: after a loss, and after
// a start that found no device.
TEST_F(LinkRecovery, ReturningDeviceIsAnnouncedBeforeItsFirstBytes)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    ASSERT_NO_FATAL_FAILURE(runThenLoseTheDevice());
    bringBack();
    EXPECT_EQ(opensWhenFirstBytesArrive(*peer), 2) << out.text();
}

TEST_F(LinkRecovery, DeviceAbsentAtStartIsAnnouncedBeforeItsFirstBytes)
{
    startPadLink();
    EXPECT_EQ(opensWhenFirstBytesArrive(plugIn()), 1) << out.text();
}

TEST_F(LinkRecovery, ReturningDeviceIsReopenedWithoutAHostCall)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    plugIn();
    startPadLink();
    for (int round = 1; round <= 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(takeAway());
        ASSERT_TRUE(waitUntil([&] { return losses() == round; }));
        bringBack();
        Pty& back = *peer;
        ASSERT_TRUE(waitUntil([&] { return opens() == round + 1; })) << out.text();
        ASSERT_TRUE(bytesFlow("round " + std::to_string(round)));
        EXPECT_EQ(sendData("up", 2), 2);
        EXPECT_EQ(back.receive(2), (std::vector<uint8_t>{'u', 'p'}));
        termios line{};
        tcgetattr(back.slave(), &line);
        EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B1000000));
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);
        ASSERT_NO_FATAL_FAILURE(serveProbation(recorder, back));
    }
    EXPECT_EQ(countOf(out.text(), "open port is failed"), 0);
    // The hung-up descriptor could clear nothing: the link's own open left
    // nothing behind for it to take over.
    EXPECT_EQ(err.text().find("exclusive mode"), std::string::npos) << err.text();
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

// After a loss only a terminal device is the link's: a directory, or a file
// a root's `echo > /dev/ttyUSB0` leaves when no adapter is plugged in, is
// left unopened and named once per outage; nothing is read from it or
// written to it.
TEST_F(LinkRecovery, WhatIsNoTerminalIsLeftUnopenedAndNamedOncePerOutage)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    struct Case {
        const char* kind;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); }},
        {"a regular file", [](const std::string& path) { std::ofstream(path) << "left by echo\n"; }},
    };
    plugIn();
    startPadLink();
    int round = 0;
    for (const Case& what : cases) {
        SCOPED_TRACE(what.kind);
        ++round;
        ASSERT_NO_FATAL_FAILURE(takeAway());
        ASSERT_TRUE(waitUntil([&] { return losses() == round; }));
        what.make(device);
        const std::string notice = "padLink: " + device + " is now " + what.kind + ", not the link's device (";
        ASSERT_TRUE(waitUntil([&] { return countOf(err.text(), notice) == 1; })) << err.text();
        const size_t received = recorder.byteCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // several more tries
        EXPECT_EQ(countOf(err.text(), notice), 1);
        EXPECT_EQ(opens(), round);
        EXPECT_EQ(sendData("x", 1), -1);
        EXPECT_EQ(recorder.byteCount(), received);
        if (std::filesystem::is_regular_file(device)) {
            EXPECT_EQ(std::filesystem::file_size(device), std::string("left by echo\n").size()) << "written to";
        }
        EXPECT_EQ(countOf(out.text(), "open port is failed"), 0);

        std::filesystem::remove(device);
        bringBack();
        ASSERT_TRUE(waitUntil([&] { return opens() == round + 1; }));
        ASSERT_TRUE(bytesFlow("fixed"));
        std::this_thread::sleep_for(kPastProbation);
    }
}

TEST_F(LinkRecovery, StartAfterAStopReopensALostPortAtOnce)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    ASSERT_NO_FATAL_FAILURE(runThenLoseTheDevice());
    stopPadLink();
    bringBack();
    Pty& back = *peer;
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
        ASSERT_NO_FATAL_FAILURE(serveProbation(recorder, *peer));
        pullOut();
        ASSERT_TRUE(waitUntil([&] { return losses() == round; }));
        plugIn();
        setSerialName(device); // the host takes the new device
    }
    running = false;
    sender.join();
    opener.join();
    EXPECT_EQ(strayBytes.load(), 0);
}

// A UART slot without a chip opens fine and fails every read. A
// pseudo-terminal hung up whenever the link has opened it plays one; healed,
// the same device works again.
class FailingSlot {
public:
    FailingSlot()
        : hangingUp_([this] {
              while (!healed_) {
                  if (testsupport::flockHeld(pty_.path())) // the link holds it
                      pty_.hangUp();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~FailingSlot() { heal(); }
    FailingSlot(const FailingSlot&) = delete;
    FailingSlot& operator=(const FailingSlot&) = delete;

    void heal()
    {
        healed_ = true;
        if (hangingUp_.joinable())
            hangingUp_.join();
    }
    Pty& pty() { return pty_; }

private:
    Pty pty_;
    std::atomic<bool> healed_{false};
    std::thread hangingUp_;
};

// Reopening such a slot over and over must not print a pair of messages each
// time: the loss is reported once, the first reopen is announced, the link
// then goes quiet and tries less and less often, and only a device that
// stays usable is announced again.
TEST_F(LinkRecovery, PortThatFailsEveryReadIsReportedOnceUntilItWorks)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    FailingSlot slot;
    std::filesystem::create_symlink(slot.pty().path(), device);
    std::mutex eventsMutex;
    std::vector<LinkEventKind> events;
    struct UnregisterAtEnd { // before what the callback uses goes, also on a failed assertion
        ~UnregisterAtEnd() { unregisterLinkEventCallback(); }
    } unregisterAtEnd;
    registerLinkEventCallback([&](const LinkEvent& event) {
        // A hang-up that lands between setting the line and reading it back
        // makes a settingsNotTaken too (seen under emulation): not what this
        // test follows.
        if (event.kind == LinkEventKind::settingsNotTaken)
            return;
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(event.kind);
    });
    startPadLink();
    ASSERT_TRUE(waitUntil([&] { return losses() == 1; }));
    EXPECT_NE(err.text().find(" (hung up)"), std::string::npos) << err.text();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // dozens of tries at the first pace
    EXPECT_EQ(losses(), 1) << err.text();
    EXPECT_EQ(opens(), 2) << "the host's start and the first reopen announce it, no later reopen";
    errno = 0;
    EXPECT_EQ(sendData("x", 1), -1);

    slot.heal(); // the same device, working now
    ASSERT_TRUE(waitUntil([&] { return opens() == 3; })) << out.text();
    ASSERT_TRUE(bytesFlow("steady", &slot.pty()));
    slot.pty().closeMaster(); // its loss is a new outage, reported again
    ASSERT_TRUE(waitUntil([&] { return losses() == 2; }));
    unregisterLinkEventCallback();
    // The events follow the port: the announced reopen's quick loss is one
    // too, the quiet reopens and losses after it are not.
    using Kind = LinkEventKind;
    std::lock_guard<std::mutex> lock(eventsMutex);
    const std::vector<Kind> expected = {Kind::opened, Kind::lost, Kind::opened, Kind::lost, Kind::opened, Kind::lost};
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(std::vector<Kind>(events.begin(), events.begin() + 6), expected);
}

// Probation ends on a pass that found the reopened port usable, not by the
// clock alone: a reader that stalled past the half second (in a slow
// callback) has not seen the port serve, and the loss it then finds
// continues the outage, quietly.
TEST_F(LinkRecovery, ReaderStalledPastTheProbationContinuesTheOutageQuietly)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    ASSERT_NO_FATAL_FAILURE(runThenLoseTheDevice());
    std::atomic<bool> stalled{false}, released{false};
    registerRecDataCallback([&](const char*, int) {
        stalled = true;
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    bringBack();
    Pty& back = *peer;
    ASSERT_TRUE(waitUntil([&] { return opens() == 2; })) << out.text();
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (!stalled && std::chrono::steady_clock::now() < deadline) { // until the line is configured
        back.send("x", 1);
        waitUntil([&] { return stalled.load(); }, std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(stalled);
    std::this_thread::sleep_for(kPastProbation);
    pullOut();
    released = true;
    // The reader found the loss and rests until its next look for the device.
    ASSERT_TRUE(waitUntil([] { return blockedIn("padLink-reader").first == SYS_futex; }));
    EXPECT_EQ(losses(), 1) << err.text();
    EXPECT_EQ(opens(), 2) << out.text();
}

// A device named while the link keeps failing on another is a new device: it
// is tried at once and announced before its bytes, not after a probation.
TEST_F(LinkRecovery, DeviceNamedAfterAFailingSlotIsAnnouncedBeforeItsFirstBytes)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    FailingSlot slot;
    std::filesystem::create_symlink(slot.pty().path(), device);
    startPadLink();
    ASSERT_TRUE(waitUntil([&] { return losses() == 1 && opens() == 2; })) << out.text();

    Pty elsewhere;
    setSerialName(elsewhere.path());
    EXPECT_EQ(opensWhenFirstBytesArrive(elsewhere), 3) << out.text();
    EXPECT_EQ(losses(), 1) << err.text();
}

// A new pseudo-terminal that took the path (or the number) of one that ended
// belongs to another program or person: the link leaves it unopened, says so
// once per outage with how to take it, and neither writes to it nor delivers
// its bytes. setSerialName takes it.
TEST_F(LinkRecovery, AnotherDeviceAtThePathIsLeftUnopenedUntilTheHostNamesIt)
{
    plugIn();
    startPadLink();
    ASSERT_TRUE(bytesFlow("own"));
    pullOut();
    ASSERT_TRUE(waitUntil([&] { return losses() == 1; }));
    Pty& other = plugIn();
    const std::string notice = "padLink: " + device + " is now another device (pseudo-terminal ";
    ASSERT_TRUE(waitUntil([&] { return countOf(err.text(), notice) == 1; })) << err.text();
    EXPECT_NE(err.text().find("restart the host or call setSerialName\n"), std::string::npos) << err.text();

    const size_t received = recorder.byteCount();
    other.send("not yours", 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // several more looks
    EXPECT_EQ(countOf(err.text(), notice), 1) << "one line per outage";
    EXPECT_EQ(opens(), 1);
    EXPECT_EQ(sendData("x", 1), -1);
    EXPECT_EQ(recorder.byteCount(), received);
    EXPECT_TRUE(other.drain().empty());
    EXPECT_EQ(testsupport::exclusiveMode(other.slave()), 0) << "the link opened it";

    setSerialName(device); // the host takes the new device
    ASSERT_TRUE(waitUntil([&] { return opens() == 2; })) << out.text();
    ASSERT_TRUE(bytesFlow("taken"));
}

// A terminal that is some session's controlling terminal (a shell's, a
// person's window) is never reopened after a loss, even the link's own: a
// session may have taken it meanwhile. Once no session has it, it is.
TEST_F(LinkRecovery, ControllingTerminalOfASessionIsNotReopened)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    ASSERT_NO_FATAL_FAILURE(runThenLoseTheDevice());
    int release[2], taken[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(taken, O_CLOEXEC), 0);
    const pid_t leader = fork();
    if (leader == 0) { // a session leader that takes the terminal as its controlling one
        char byte = 0;
        close(release[1]);
        close(taken[0]);
        if (setsid() < 0 || ioctl(peer->slave(), TIOCSCTTY, 0) != 0)
            _exit(1);
        _exit(write(taken[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0);
    }
    close(release[0]);
    close(taken[1]);
    char byte = 0;
    ASSERT_EQ(read(taken[0], &byte, 1), 1) << "the session leader could not take the terminal";
    close(taken[0]);
    const std::string notice = "padLink: " + device + " is the controlling terminal of session " +
                               std::to_string(leader) + " (linkRecoveryTes); the link does not reopen";
    bringBack();
    const bool named = waitUntil([&] { return countOf(err.text(), notice) == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // several more looks
    const int opensMeanwhile = opens();
    close(release[1]);
    int status = 0;
    waitpid(leader, &status, 0);
    ASSERT_TRUE(named) << err.text();
    EXPECT_EQ(opensMeanwhile, 1);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(waitUntil([&] { return opens() == 2; })) << out.text();
    ASSERT_TRUE(bytesFlow("free again"));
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

// A host whose standard output is a full pipe: the reader blocks announcing
// the returned device, and must not hold the port while it does, or every
// host call that needs the port (here readData) would block behind it.
TEST_F(LinkRecovery, ReaderBlockedOnAFullStandardOutputLeavesThePortFree)
{
    std::string ownCall;
    std::getline(std::ifstream("/proc/thread-self/syscall"), ownCall);
    if (ownCall.empty())
        GTEST_SKIP() << "/proc/thread-self/syscall cannot be read here";
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << kCannotHangUp;
    ASSERT_NO_FATAL_FAILURE(runThenLoseTheDevice());

    StalledStdout stalled;
    bringBack();
    const bool readerBlocked = waitUntil([] { return threadWritingTo("padLink-reader", STDOUT_FILENO); });
    auto reading = std::async(std::launch::async, [] {
        char buffer[16];
        return readData(buffer, sizeof buffer);
    });
    const bool portFree = reading.wait_for(testsupport::kPatience) == std::future_status::ready;
    const std::string printed = stalled.release();
    reading.wait();

    ASSERT_TRUE(readerBlocked) << "the reader never wrote to the full pipe";
    EXPECT_TRUE(portFree) << "readData waited for the reader's blocked write";
    EXPECT_EQ(printed, kOpened);
    ASSERT_TRUE(bytesFlow("after"));
}

// A host passes the path it was given, and a path may hold a line break or an
// escape sequence: in the link's messages they are written as \xNN, so such
// a path can neither add a line of its own (a forged "open port ok") nor act
// on the terminal. The messages are otherwise the same.
TEST(LinkMessages, ControlCharactersInTheDevicePathAreEscaped)
{
    testsupport::TempDir dir;
    const std::string device = dir.file("pad\nopen port ok\x1b[31m");
    const std::string shown = dir.file("pad\\x0aopen port ok\\x1b[31m");
    StdoutCapture out;
    StderrCapture err;
    setSerialName(device);
    ChunkRecorder recorder;
    registerRecDataCallback(recorder.handler());
    startPadLink(); // nothing there yet
    const std::string failed = "open port is failed, address: " + shown + "\n";
    ASSERT_TRUE(waitUntil([&] { return out.text() == failed; })) << out.text();

    auto peer = testsupport::plugInAt(device);
    ASSERT_TRUE(waitUntil([&] { return out.text() == failed + kOpened; })) << out.text();
    ASSERT_NO_FATAL_FAILURE(serveProbation(recorder, *peer)); // a loss now is a new outage, reported
    testsupport::pullOutFrom(device, *peer);
    ASSERT_TRUE(waitUntil([&] { return countOf(err.text(), kLost) == 1; })) << err.text();
    stopPadLink();
    unrigsterRecDataCallback(0);
    EXPECT_EQ(err.text().rfind(std::string(kLost) + shown + " (", 0), 0u) << err.text();
    EXPECT_EQ(countOf(err.text(), "\n"), 1) << err.text();
    EXPECT_EQ(out.text(), failed + kOpened + "readSerialDataLoop exit") << "only the real open is announced";
}
