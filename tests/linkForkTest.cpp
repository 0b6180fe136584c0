// SPDX-License-Identifier: MIT
// A host that forks workers while its link is busy (tests/host/forkingHost):
// the workers' exits leave the port, its claim and the reader to the host.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <sys/wait.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "padLink/padLinkDriver.h"
#include "support/busyPeer.h"
#include "support/link.h"
#include "support/otherUser.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/stallingMount.h"

using testsupport::BusyPeer;
using testsupport::Process;
using testsupport::Pty;
using testsupport::waitUntil;

namespace {

// `text` without the note LeakSanitizer prints in a forked child of a
// threaded process, whose other threads it believes still run (the address
// preset checks every worker for leaks as it exits).
std::string withoutLeakCheckerNotes(const std::string& text)
{
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!(line.rfind("==", 0) == 0 && line.find(" was not suspended. False leaks are possible.") != std::string::npos))
            kept += line + "\n";
    return kept;
}

// Waits generously for a worker: its exit status, or -1 when it had to be
// killed.
int reap(pid_t worker)
{
    int status = 0;
    if (waitUntil([&] { return waitpid(worker, &status, WNOHANG) == worker; }, std::chrono::seconds(30)))
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    kill(worker, SIGKILL);
    waitpid(worker, &status, 0);
    return -1;
}

} // namespace

TEST(LinkFork, WorkersThatExitLeaveTheHostsClaimAndLinkAlone)
{
    Pty pty;
    BusyPeer peer(pty);
    Process host({FORKING_HOST, pty.path(), "200"}, {});
    const auto tallied = [](const std::string& out) {
        const size_t at = out.find("link runs:");
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
    };
    ASSERT_TRUE(host.waitForOutput(tallied, std::chrono::seconds(600))) << host.output() << host.errors();
    EXPECT_EQ(host.output(),
              "open port ok\nsend data\nforked 200, hung 0, failed 0; the worker's own start: 0; link runs: yes\n")
        << host.errors();
    EXPECT_EQ(withoutLeakCheckerNotes(host.errors()), "padLink: the link belongs to process " + std::to_string(host.pid()) +
                                 ", of which this process is a fork; startPadLink starts nothing here\n");

    // The host still holds its port against everybody else (by the lock
    // alone, on a pseudo-terminal).
    EXPECT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.errors();
}

// The reader holds the lock of the link's own device while it looks for the
// lost device; here the look is slow (the host's name is a link on a mount
// that answers every look at it 300 ms late), so workers are forked while it
// is held. A worker's calls, setSerialName among them, return at once and
// change nothing of the parent's link.
TEST(LinkFork, WorkersForkedWhileTheReaderLooksForItsDeviceCallEveryEntryPoint)
{
    Pty pty;
    testsupport::StallingMount slowLink(pty.path(), 300);
    if (!slowLink.available())
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << slowLink.why();
    testsupport::ChunkRecorder recorder;
    setSerialName(slowLink.path("device"));
    registerRecDataCallback(recorder.handler());
    startPadLink();
    pty.send("x", 1);
    ASSERT_TRUE(waitUntil([&] { return recorder.byteCount() == 1; }));
    pty.closeMaster(); // the device is lost; the reader looks for it again and again
    char byte = 0;
    ASSERT_TRUE(waitUntil([&] { return readData(&byte, 1) == -1 && errno == ENODEV; }));

    int hung = 0, failed = 0;
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const pid_t worker = fork();
        ASSERT_GE(worker, 0);
        if (worker == 0) {
            setSerialName("/dev/null");
            startPadLink();
            const bool refused = sendData("w", 1) == -1 && errno == ENODEV;
            stopPadLink();
            _exit(refused ? 0 : 1);
        }
        const int status = reap(worker);
        hung += status == -1;
        failed += status > 0;
    }
    EXPECT_EQ(hung, 0) << "workers whose calls never returned";
    EXPECT_EQ(failed, 0) << "workers whose send went out on the parent's port";
    EXPECT_EQ(m_serialName, slowLink.path("device")) << "a worker renamed the parent's device";
    stopPadLink();
    unrigsterRecDataCallback(0);
}
