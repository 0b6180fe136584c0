// SPDX-License-Identifier: MIT
// The link keeps its port to itself: it locks the device (flock, as other
// careful programs do), and heeds another program's exclusive mode (TIOCEXCL,
// which refuses every later open but root's). It sets that mode itself on
// other terminals, not on these pseudo-terminals. Other programs are played
// by child processes of the test.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/otherUser.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/stallingMount.h"
#include "support/standIn.h"
#include "support/twinPty.h"

using testsupport::countOf;
using testsupport::openAsUnprivilegedUser;
using testsupport::StderrCapture;
using testsupport::StdoutCapture;
using testsupport::waitUntil;

namespace {

using testsupport::StandIn;

int openTerminal(const std::string& path)
{
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

// What another program sets on the port it holds: the lock (as pyserial with
// exclusive=True does), the terminal's exclusive mode, or both (as
// libserialport does).
struct HoldCase {
    const char* name;
    bool lock;
    bool exclusiveMode;
};

void PrintTo(const HoldCase& holdCase, std::ostream* out)
{
    *out << holdCase.name;
}

// Holds the port as `how` says, and lets go of it carefully: the exclusive
// mode is cleared before the program ends.
std::unique_ptr<StandIn> holdPort(const std::string& path, const HoldCase& how, const char* name)
{
    auto fd = std::make_shared<int>(-1);
    return std::make_unique<StandIn>(
        name,
        [&path, how, fd] {
            *fd = openTerminal(path);
            if (*fd < 0 || (how.lock && flock(*fd, LOCK_EX | LOCK_NB) != 0) ||
                (how.exclusiveMode && ioctl(*fd, TIOCEXCL) != 0))
                return errno != 0 ? errno : EIO;
            return 0;
        },
        [fd] { ioctl(*fd, TIOCNXCL); });
}

int ptyIndex(const std::string& path)
{
    return std::stoi(path.substr(path.rfind('/') + 1));
}

class LinkExclusive : public testsupport::LinkOnPty {};

class LinkBesideAHolder : public testsupport::LinkOnPty, public ::testing::WithParamInterface<HoldCase> {};

class LinkBesideAStalledMount : public testsupport::LinkOnPty, public ::testing::WithParamInterface<HoldCase> {};

} // namespace

// On a pseudo-terminal the lock alone keeps the port: its exclusive mode
// would outlive a host that was killed, or whose descriptor was hung up.
// Another program that locks is kept out; one that does not is not.
TEST_F(LinkExclusive, ThePortOfAPseudoTerminalIsKeptByTheLockAlone)
{
    StdoutCapture quiet;
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    startPadLink();
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 0);
    EXPECT_EQ(openAsUnprivilegedUser(pty.path()), 0);
    EXPECT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    stopPadLink();
    EXPECT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), -1) << "a stopped link keeps its port";
    EXPECT_EQ(sendData("kept", 4), 4);
    EXPECT_EQ(pty.receive(4), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

// A device another program holds is treated as an absent one: named once with
// its holders, awaited, and taken once it is free. Root's open passes the
// holder's exclusive mode, so a holder that sets only that mode tests that the
// link asks for it (the tests run as root in CI).
TEST_P(LinkBesideAHolder, WaitsNamesTheHolderOnceAndTakesThePortWhenFree)
{
    const bool holderIsExclusive = GetParam().exclusiveMode;
    const std::unique_ptr<StandIn> holder = holdPort(pty.path(), GetParam(), "holder\x1b[31m");
    ASSERT_EQ(holder->error(), 0) << std::strerror(holder->error());
    StdoutCapture out;
    StderrCapture err;
    const int descriptorsBefore = testsupport::openDescriptorCount();
    startPadLink();
    EXPECT_EQ(out.text(), "open port is failed, address: " + pty.path() + "\n");
    errno = 0;
    EXPECT_EQ(sendData("x", 1), -1);
    EXPECT_EQ(errno, ENODEV);
    // The link gave the port up as it found it.
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), holderIsExclusive ? 1 : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the link keeps trying
    // Each try opens the device and closes it again when the lock is refused.
    EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() == descriptorsBefore; }));
    const std::string errors = err.text();
    EXPECT_EQ(countOf(errors, pty.path() + " is held by "), 1) << errors;
    // The holder's own name is escaped: it cannot write to the user's terminal.
    EXPECT_NE(errors.find("PID " + std::to_string(holder->pid()) + " (holder\\x1b[31m)"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find('\x1b'), std::string::npos);
    // This process holds the pseudo-terminal too (the fixture's slave side),
    // and is not another program.
    EXPECT_EQ(errors.find("PID " + std::to_string(getpid()) + " "), std::string::npos) << errors;
    EXPECT_EQ(countOf(out.text(), "open port is failed"), 1);

    holder->letGo();
    ASSERT_TRUE(waitUntil([&] { return countOf(out.text(), "open port ok\n") == 1; })) << out.text();
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 0);
    pty.send("free", 4);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 4; }));
    EXPECT_EQ(sendData("mine", 4), 4);
    EXPECT_EQ(pty.receive(4), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(err.text().find("left in exclusive mode"), std::string::npos) << err.text();
}

INSTANTIATE_TEST_SUITE_P(Holders, LinkBesideAHolder,
                         ::testing::Values(HoldCase{"LockOnly", true, false},
                                           HoldCase{"LockAndExclusiveMode", true, true},
                                           HoldCase{"ExclusiveModeOnly", false, true}),
                         [](const ::testing::TestParamInfo<HoldCase>& holder) { return holder.param.name; });

// A program holds a file on a mount whose server has stopped answering (a
// network share, a FUSE file system): a stat of that file waits for the
// server, for ever in life. Looking for a busy port's holders never asks
// such a file, so the host's calls return while the link waits for its port,
// and the holder is still named. (A holder with only the exclusive mode makes
// a root link ask who holds the port before every claim.)
TEST_P(LinkBesideAStalledMount, TheHostsCallsReturnAndTheHolderIsNamed)
{
    testsupport::StallingMount mount;
    if (!mount.available())
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << mount.why();
    const std::unique_ptr<StandIn> holder = holdPort(pty.path(), GetParam(), "holder");
    ASSERT_EQ(holder->error(), 0) << std::strerror(holder->error());
    mount.stall();
    StdoutCapture out;
    StderrCapture err;
    std::atomic<int> returned{0};
    std::atomic<int> sendError{0};
    std::thread host([&] {
        startPadLink();
        ++returned;
        errno = 0;
        if (sendData("x", 1) == -1)
            sendError = errno;
        ++returned;
        // A stop while the reader looks for holders, and a new start.
        stopPadLink();
        ++returned;
        startPadLink();
        ++returned;
    });
    const bool allReturned = waitUntil([&] { return returned.load() == 4; });
    const int returnedWhileStalled = returned.load();
    if (!allReturned)
        mount.end(); // cuts the mount off: a stalled stat then fails, and the thread ends
    host.join();
    ASSERT_TRUE(allReturned) << "only " << returnedWhileStalled
                             << " of startPadLink, sendData, stopPadLink and startPadLink returned";
    EXPECT_EQ(sendError.load(), ENODEV);
    // Named once per start (a stop may end the first look early).
    const std::string named = "padLink: " + pty.path() + " is held by PID " + std::to_string(holder->pid()) +
                              " (holder); the link opens it once it is free\n";
    ASSERT_TRUE(waitUntil([&] { return countOf(err.text(), named) >= 1; })) << err.text();
    const std::string errors = err.text();
    EXPECT_EQ(errors, countOf(errors, named) == 2 ? named + named : named);
    EXPECT_EQ(mount.statsOfHeldFile(), 0) << "the link asked the stalled mount about another program's file";

    holder->letGo();
    ASSERT_TRUE(waitUntil([&] { return countOf(out.text(), "open port ok\n") == 1; })) << out.text();
}

INSTANTIATE_TEST_SUITE_P(Holders, LinkBesideAStalledMount,
                         ::testing::Values(HoldCase{"LockAndExclusiveMode", true, true},
                                           HoldCase{"ExclusiveModeOnly", false, true}),
                         [](const ::testing::TestParamInfo<HoldCase>& holder) { return holder.param.name; });

// A program killed on a pseudo-terminal leaves its exclusive mode behind
// while the far side stays open, and nobody holds the port any more: root
// takes it, says so, and clears the mode, so that it refuses nobody after.
TEST_F(LinkExclusive, RootTakesAPortLeftInExclusiveModeBySomeoneWhoEnded)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root's open passes a terminal's exclusive mode";
    StandIn killedHost("killedHost", [this] {
        const int fd = openTerminal(pty.path());
        return fd >= 0 && ioctl(fd, TIOCEXCL) == 0 && close(fd) == 0 ? 0 : errno;
    });
    ASSERT_EQ(killedHost.error(), 0) << std::strerror(killedHost.error());
    killedHost.letGo();
    ASSERT_EQ(testsupport::exclusiveMode(pty.slave()), 1);
    StdoutCapture out;
    StderrCapture err;
    startPadLink();
    EXPECT_EQ(out.text(), "open port ok\n");
    EXPECT_EQ(err.text(), "padLink: " + pty.path() + " was left in exclusive mode by a program that has ended; taking it\n");
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 0);
    EXPECT_EQ(sendData("mine", 4), 4);
    EXPECT_EQ(pty.receive(4), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

// A pseudo-terminal of another devpts instance with our port's number (an
// apt in a chroot, a container's shell) is another device: its holder is
// not named.
TEST_F(LinkExclusive, HolderOfASameNumberedPtyInAnotherDevptsInstanceIsNotNamed)
{
    const testsupport::TwinPty twin(ptyIndex(pty.path()), "twinPtyHolder");
    if (twin.notPermitted())
        GTEST_SKIP() << "cannot mount a devpts instance of its own here: " << std::strerror(twin.error());
    ASSERT_EQ(twin.error(), 0) << std::strerror(twin.error());
    const std::unique_ptr<StandIn> holder = holdPort(pty.path(), {"lock", true, false}, "holder");
    ASSERT_EQ(holder->error(), 0) << std::strerror(holder->error());
    StdoutCapture out;
    StderrCapture err;
    startPadLink();
    ASSERT_TRUE(waitUntil([&] { return err.text().find(" is held by ") != std::string::npos; })) << err.text();
    EXPECT_EQ(err.text(), "padLink: " + pty.path() + " is held by PID " + std::to_string(holder->pid()) +
                              " (holder); the link opens it once it is free\n");
}
