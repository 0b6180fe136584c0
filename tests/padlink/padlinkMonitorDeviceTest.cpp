// SPDX-License-Identifier: MIT
// The device as padlink monitor finds it and leaves it, run as a user runs
// it with a pseudo-terminal playing the device: its own line settings come
// back when monitor ends (unless --noreset), and a path that appears while
// monitor waits is taken only when it is a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/padlinkTool.h"
#include "support/privateMounts.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::padlink;
using testsupport::Process;
using testsupport::Pty;

namespace {

// padlink monitor DEVICE as the unprivileged user nobody, from a copy nobody can reach.
std::unique_ptr<Process> monitorAsNobody(const std::string& device)
{
    static const testsupport::CopyForNobody copy(PADLINK_TOOL);
    return copy.run({"monitor", device});
}

// A terminal as a shell leaves one: 9600 baud, line editing, echo, output
// processing with NL to CR NL.
void setCooked9600(int fd)
{
    termios settings{};
    ASSERT_EQ(tcgetattr(fd, &settings), 0);
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_lflag |= ICANON | ECHO;
    settings.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
}

struct ResetCase {
    const char* name;
    std::vector<std::string> options;
    int signal;   // 0: its input ends instead
    bool putBack; // false: left at the link's 1,000,000 baud raw
};

void PrintTo(const ResetCase& reset, std::ostream* out)
{
    *out << reset.name;
}

class PadlinkMonitorLineSettings : public ::testing::TestWithParam<ResetCase> {};

} // namespace

TEST_P(PadlinkMonitorLineSettings, AreTheDevicesOwnAgainAfterMonitorUnlessNoReset)
{
    Pty pty;
    setCooked9600(pty.slave());
    std::vector<std::string> args{"monitor", pty.path()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    auto run = padlink(args, true);
    ASSERT_TRUE(run->waitForText("monitoring")) << run->errors();
    if (GetParam().signal != 0) {
        ASSERT_EQ(run->stop(GetParam().signal), 0) << run->errors();
    }
    run->closeStdin();
    ASSERT_EQ(run->wait(), 0) << run->errors();

    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    const bool cooked = (after.c_lflag & ICANON) && (after.c_lflag & ECHO) && (after.c_oflag & OPOST) &&
                        (after.c_oflag & ONLCR);
    EXPECT_EQ(cooked, GetParam().putBack);
    EXPECT_EQ(cfgetospeed(&after), GetParam().putBack ? B9600 : B1000000);
}

INSTANTIATE_TEST_SUITE_P(Ends, PadlinkMonitorLineSettings,
                         ::testing::Values(ResetCase{"EndOfInput", {}, 0, true}, ResetCase{"CtrlC", {}, SIGINT, true},
                                           ResetCase{"NoReset", {"--noreset"}, 0, false}),
                         [](const ::testing::TestParamInfo<ResetCase>& param) { return std::string(param.param.name); });

namespace {

struct AppearanceCase {
    const char* name;
    bool directory; // false: a plain file
};

void PrintTo(const AppearanceCase& appearance, std::ostream* out)
{
    *out << appearance.name;
}

class PadlinkMonitorWaitFor : public ::testing::TestWithParam<AppearanceCase> {};

} // namespace

// What appears at the path while monitor --wait waits, and is no terminal,
// ends monitor with status 2 and a message, and nothing of it is shown as
// received (the link may open a plain file before monitor looks at it).
TEST_P(PadlinkMonitorWaitFor, APathThatAppearsAsNoTerminalIsRefusedAtOnceUnread)
{
    testsupport::TempDir dir;
    const std::string device = dir.file("ttyUSB0");
    auto run = padlink({"monitor", device, "--wait"}, true);
    ASSERT_TRUE(run->waitForText("waiting for " + device + " to appear")) << run->output() << run->errors();
    if (GetParam().directory) {
        std::filesystem::create_directory(device);
    } else {
        std::ofstream(device + ".tmp") << "original\n";
        std::filesystem::rename(device + ".tmp", device);
    }
    EXPECT_EQ(run->wait(std::chrono::seconds(60)), 2) << run->output() << run->errors();
    EXPECT_NE(run->errors().find(device + " appeared but is not a terminal device"), std::string::npos)
        << run->errors();
    EXPECT_EQ(run->output().find("original"), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("RX"), std::string::npos) << run->output();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PadlinkMonitorWaitFor,
                         ::testing::Values(AppearanceCase{"Directory", true}, AppearanceCase{"PlainFile", false}),
                         [](const ::testing::TestParamInfo<AppearanceCase>& param) {
                             return std::string(param.param.name);
                         });

// A session's terminal that appears at the awaited path (a window opened
// while monitor waits) is refused as one present at the start is, before
// anything opens it: exit 2, its settings untouched.
TEST(PadlinkMonitorWaitForTerminal, ASessionsTerminalThatAppearsIsRefusedUntouched)
{
    testsupport::TempDir dir;
    const std::string device = dir.file("ttyUSB0");
    auto run = padlink({"monitor", device, "--wait"}, true);
    ASSERT_TRUE(run->waitForText("waiting for " + device + " to appear")) << run->output() << run->errors();

    Pty window;
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t leader = fork();
    if (leader == 0) { // a session leader whose controlling terminal the window is, as a shell's
        char byte = 0;
        close(release[1]); // the test's closing of it releases this process
        const bool took = setsid() >= 0 && ioctl(window.slave(), TIOCSCTTY, 0) == 0;
        _exit(!took || write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0);
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    const bool tookIt = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    termios before{};
    ASSERT_EQ(tcgetattr(window.slave(), &before), 0);
    if (tookIt)
        std::filesystem::create_symlink(window.path(), device);
    const int status = tookIt ? run->wait(std::chrono::seconds(60)) : -1;
    termios after{};
    ASSERT_EQ(tcgetattr(window.slave(), &after), 0);
    int exclusive = 0;
    ASSERT_EQ(ioctl(window.slave(), TIOCGEXCL, &exclusive), 0);
    close(release[1]);
    int leaderStatus = 0;
    waitpid(leader, &leaderStatus, 0);
    ASSERT_TRUE(tookIt) << "the session could not take the terminal";
    EXPECT_EQ(WEXITSTATUS(leaderStatus), 0);

    EXPECT_EQ(status, 2) << run->output() << run->errors();
    EXPECT_NE(run->errors().find(device + " is the controlling terminal of session " + std::to_string(leader)),
              std::string::npos)
        << run->errors();
    EXPECT_EQ(run->output().find("monitoring"), std::string::npos) << run->output();
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

// A terminal where a getty waits for a login (a serial console) is refused
// with what to stop, not as a person's window.
TEST(PadlinkMonitorSerialConsole, ATerminalWithAGettyNamesTheGettyToStop)
{
    testsupport::TempDir dir;
    const std::string getty = dir.file("agetty"); // its process is named by what it ran
    std::filesystem::create_symlink("/bin/sleep", getty);
    Pty console;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t leader = fork();
    if (leader == 0) {
        const bool took = setsid() >= 0 && ioctl(console.slave(), TIOCSCTTY, 0) == 0;
        char byte = 0;
        if (took && write(ready[1], &byte, 1) == 1)
            execl(getty.c_str(), "agetty", "100000", static_cast<char*>(nullptr));
        _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    const bool tookIt = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // Once the exec is done the process has the getty's name.
    const std::string comm = "/proc/" + std::to_string(leader) + "/comm";
    const bool named = tookIt && testsupport::waitUntil([&] {
        std::ifstream file(comm);
        std::string name;
        std::getline(file, name);
        return name == "agetty";
    });
    std::unique_ptr<Process> run = named ? padlink({"monitor", console.path()}) : nullptr;
    const int status = run ? run->wait() : -1;
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    ASSERT_TRUE(named) << "the session could not take the terminal";
    EXPECT_EQ(status, 2);
    EXPECT_NE(run->errors().find("(agetty): a login runs on that serial port (a serial console); to use it for a "
                                 "device, stop that getty first, e.g. sudo systemctl stop serial-getty@" +
                                 std::filesystem::path(console.path()).filename().string() + ".service"),
              std::string::npos)
        << run->errors();
}

namespace {

struct RefusalCase {
    const char* name;
    mode_t mode;
    bool leftExclusive; // set exclusive mode, and let go of it without clearing it
    const char* advice;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class PadlinkMonitorRefusal : public ::testing::TestWithParam<RefusalCase> {};

} // namespace

// The advice for a device an ordinary user cannot open is advice that helps:
// no group to join that is root's or that may not use the device, and a
// terminal left in exclusive mode is not blamed on a program holding it.
TEST_P(PadlinkMonitorRefusal, SaysWhatWouldHelp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play an unprivileged user";
    Pty pty; // root's, group root
    ASSERT_EQ(chown(pty.path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(pty.path().c_str(), GetParam().mode), 0);
    if (GetParam().leftExclusive) {
        ASSERT_EQ(ioctl(pty.slave(), TIOCEXCL), 0);
        pty.closeSlave(); // its far side keeps it, exclusive
    }
    auto run = monitorAsNobody(pty.path());
    EXPECT_EQ(run->wait(), 2);
    const std::string advice = GetParam().advice;
    EXPECT_NE(run->errors().find(advice.substr(0, advice.find('%')) + pty.path() + advice.substr(advice.find('%') + 1)),
              std::string::npos)
        << run->errors();
    EXPECT_EQ(run->errors().find("give the group read and write access"), std::string::npos) << run->errors();
    EXPECT_EQ(run->errors().find("another program holds it exclusively"), std::string::npos) << run->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PadlinkMonitorRefusal,
    ::testing::Values(RefusalCase{"OwnersAlone", 0600, false,
                                  "only its owner root may use it: run padlink as root, or have them hand it over: "
                                  "sudo chown nobody %"},
                      RefusalCase{"GroupRoot", 0660, false, "only its owner root may use it: run padlink as root, "
                                                            "or have them hand it over: sudo chown nobody %"},
                      RefusalCase{"LeftExclusive", 0666, true,
                                  "it is in exclusive mode and no process of yours holds it: another user's program "
                                  "holds it, or one that ended left the mode set (unknown: other users' processes "
                                  "cannot be seen); only root may open it now; root clears the mode: sudo padlink "
                                  "monitor % < /dev/null"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// Another process that has the port open without a lock shares what arrives
// with monitor: monitor says so, naming it. The device's own far side (the
// test holds the pseudo-terminal's master) is no such process.
TEST(PadlinkMonitorSharedPort, WarnsOfAnotherProcessWithThePortOpen)
{
    Pty pty;
    auto alone = padlink({"monitor", pty.path()});
    ASSERT_TRUE(alone->waitForText("monitoring")) << alone->errors();
    EXPECT_EQ(alone->wait(), 0);
    EXPECT_EQ(alone->errors(), "");

    Process holder({"/usr/bin/perl", "-e", "open(my $port, '+<', $ARGV[0]) or die; $| = 1; print \"held\\n\"; sleep 120",
                    pty.path()},
                   {});
    ASSERT_TRUE(holder.waitForText("held")) << holder.errors();
    auto shared = padlink({"monitor", pty.path()});
    ASSERT_TRUE(shared->waitForText("monitoring")) << shared->errors();
    EXPECT_EQ(shared->wait(), 0);
    EXPECT_NE(shared->errors().find("padlink: warning: " + pty.path() + " is also open in " +
                                    std::to_string(holder.pid()) + " (perl), which holds no lock"),
              std::string::npos)
        << shared->errors();
}

// Pseudo-terminals of another devpts instance (a container's) have the same
// numbers as this one's: a session there whose terminal is pts/N does not
// make this instance's pts/N a controlling terminal.
TEST(PadlinkMonitorSerialConsole, ASessionOnTheSameNumberInAnotherDevptsIsNotThisTerminals)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a devpts instance of its own needs root";
    Pty device;
    struct stat node{};
    ASSERT_EQ(stat(device.path().c_str(), &node), 0);
    const unsigned number = minor(node.st_rdev);
    const std::string instance = "/dev/pts"; // over this one, in the child's own mount namespace
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t leader = fork();
    if (leader == 0) { // in a devpts of its own, as in a container, a session on the same pts number
        char byte = 'y';
        prctl(PR_SET_PDEATHSIG, SIGKILL); // not left behind by a test that is killed (a timeout)
        device.closeMaster(); // nothing of this instance's pts/N is held there
        device.closeSlave();
        if (testsupport::enterPrivateMounts("/") != 0 ||
            mount("devpts", instance.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
            byte = 'm'; // no mounts here (a container without CAP_SYS_ADMIN)
            _exit(write(ready[1], &byte, 1) == 1 ? 1 : 2);
        }
        int slave = -1;
        for (unsigned n = 0; n <= number; ++n) { // the instance gives out 0, 1, ... in turn
            const int master = open((instance + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
            if (master < 0 || unlockpt(master) != 0)
                _exit(1);
            if (n == number)
                slave = open((instance + "/" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY);
        }
        if (slave < 0 || setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || write(ready[1], &byte, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool answered = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (answered && byte == 'm') {
        waitpid(leader, nullptr, 0);
        GTEST_SKIP() << "a devpts instance of its own cannot be mounted here";
    }
    const bool tookIt = answered && byte == 'y';
    std::unique_ptr<Process> run = tookIt ? padlink({"monitor", device.path()}, true) : nullptr;
    const bool monitoring = run && run->waitForText("monitoring");
    if (run)
        run->stop(SIGINT);
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    ASSERT_TRUE(tookIt) << "no session on pts/" << number << " of another devpts instance";
    EXPECT_TRUE(monitoring) << run->output() << run->errors();
    EXPECT_EQ(run->errors().find("controlling terminal"), std::string::npos) << run->errors();
}
