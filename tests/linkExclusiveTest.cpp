// SPDX-License-Identifier: MIT
// The link keeps its port to itself: it locks the device (flock, as other
// careful programs do) and makes the terminal exclusive (TIOCEXCL, which
// refuses every later open but root's). Other programs are played by child
// processes of the test.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::countOf;
using testsupport::StderrCapture;
using testsupport::StdoutCapture;
using testsupport::waitUntil;

namespace {

// Opens `path` for reading and writing in a child process run as the
// unprivileged user nobody (as this user when the test is not root).
// Returns 0 when it opened, otherwise the open's errno.
int openAsUnprivilegedUser(const std::string& path)
{
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    const pid_t child = fork();
    if (child == 0) {
        // Plain system calls: the child of a threaded process.
        if (geteuid() == 0 && (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, gid) != 0 ||
                               syscall(SYS_setuid, uid) != 0))
            _exit(255);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another program holding the port: a child that opens it and takes the lock,
// as pyserial with exclusive=True does, and with `exclusiveMode` the
// terminal's exclusive mode too, as libserialport does. It runs under a name
// of its choosing, and lets the port go and ends when the test says so.
class PortHolder {
public:
    PortHolder(const std::string& path, bool exclusiveMode, const char* name)
    {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            prctl(PR_SET_NAME, name);
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                              (!exclusiveMode || ioctl(fd, TIOCEXCL) == 0);
            const char answer = held ? 'y' : 'n';
            char ignored = 0;
            if (write(ready[1], &answer, 1) != 1 || read(release[0], &ignored, 1) < 0)
                _exit(1);
            ioctl(fd, TIOCNXCL); // a careful program lets go of both
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char answer = 'n';
        held_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
        release_ = release[1];
    }
    ~PortHolder() { letGo(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    void letGo()
    {
        if (release_ < 0)
            return;
        close(release_);
        release_ = -1;
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class LinkExclusive : public testsupport::LinkOnPty {};

class LinkBesideAHolder : public testsupport::LinkOnPty, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_F(LinkExclusive, UnprivilegedProgramCannotOpenThePortTheLinkHolds)
{
    StdoutCapture quiet;
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0); // so that only the exclusive mode can refuse
    ASSERT_EQ(openAsUnprivilegedUser(pty.path()), 0) << "a free port must open";
    startPadLink();
    EXPECT_EQ(openAsUnprivilegedUser(pty.path()), EBUSY);
    stopPadLink();
    EXPECT_EQ(openAsUnprivilegedUser(pty.path()), EBUSY) << "a stopped link keeps its port";
    EXPECT_EQ(sendData("kept", 4), 4);
    EXPECT_EQ(pty.receive(4), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

// A device another program holds is treated as an absent one: named once with
// its holders, awaited, and taken once it is free.
TEST_P(LinkBesideAHolder, WaitsNamesTheHolderOnceAndTakesThePortWhenFree)
{
    const bool holderIsExclusive = GetParam();
    PortHolder holder(pty.path(), holderIsExclusive, "holder\x1b[31m");
    ASSERT_TRUE(holder.held());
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
    EXPECT_NE(errors.find("PID " + std::to_string(holder.pid()) + " (holder\\x1b[31m)"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find('\x1b'), std::string::npos);
    EXPECT_EQ(countOf(out.text(), "open port is failed"), 1);

    holder.letGo();
    ASSERT_TRUE(waitUntil([&] { return countOf(out.text(), "open port ok\n") == 1; })) << out.text();
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 1);
    pty.send("free", 4);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 4; }));
    EXPECT_EQ(sendData("mine", 4), 4);
    EXPECT_EQ(pty.receive(4), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

INSTANTIATE_TEST_SUITE_P(Holders, LinkBesideAHolder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& holder) {
                             return holder.param ? "LockAndExclusiveMode" : "LockOnly";
                         });
