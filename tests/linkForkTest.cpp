// SPDX-License-Identifier: MIT
// A host that forks workers while its link is busy (tests/host/forkingHost):
// the workers' exits leave the port, its claim and the reader to the host.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "support/busyPeer.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::BusyPeer;
using testsupport::Process;
using testsupport::Pty;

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
