// SPDX-License-Identifier: MIT
// The kit's programs that run until they are stopped (padlink monitor,
// peripheral and loopback, the link host) block SIGINT, SIGTERM, SIGHUP and
// SIGQUIT before they start any thread and take them synchronously: no
// thread can be handed one for a handler, which ThreadSanitizer may delay and
// now and then never run. Each is run as a user runs it, its threads are
// looked at while it runs, and it must stop cleanly on each signal; padlink's
// commands also stop cleanly when the reader of their output goes away.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/pty.h"

using testsupport::Process;
using testsupport::Pty;

namespace {

constexpr const char* kDevice = "DEVICE"; // stands for the test's pseudo-terminal in the arguments

struct RunUntilStopped {
    const char* name;
    std::vector<std::string> argv; // program and arguments
    const char* runningText;       // printed once it runs
    const char* stoppedText;       // printed on its way out
};

void PrintTo(const RunUntilStopped& program, std::ostream* out)
{
    *out << program.name;
}

// The signals blocked in each thread of process `pid`, from /proc.
std::vector<uint64_t> blockedSignalsPerThread(pid_t pid)
{
    std::vector<uint64_t> masks;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return masks;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
    closedir(folder);
    return masks;
}

constexpr uint64_t bitOf(int signal)
{
    return uint64_t{1} << (signal - 1);
}

class StopSignals : public ::testing::TestWithParam<std::tuple<RunUntilStopped, int>> {
protected:
    std::unique_ptr<Process> start()
    {
        std::vector<std::string> argv = std::get<0>(GetParam()).argv;
        for (std::string& arg : argv)
            if (arg == kDevice)
                arg = pty.path();
        return std::make_unique<Process>(argv, Process::Options{{}, "", true});
    }

    Pty pty; // the device of the programs that need one; nobody answers on it
};

} // namespace

TEST_P(StopSignals, AreBlockedInEveryThreadAndStopTheProgramCleanly)
{
    const RunUntilStopped& program = std::get<0>(GetParam());
    const int signal = std::get<1>(GetParam());
    const std::unique_ptr<Process> run = start();
    ASSERT_TRUE(run->waitForText(program.runningText)) << run->output() << run->errors();

    std::vector<uint64_t> masks;
    EXPECT_TRUE(testsupport::waitUntil([&] { return (masks = blockedSignalsPerThread(run->pid())).size() >= 2; }))
        << "the program started no thread";
    for (const uint64_t mask : masks)
        for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            EXPECT_NE(mask & bitOf(stop), 0u) << strsignal(stop) << ": " << std::hex << mask;
    // Its own exit status, not death by the signal (loopback's is its
    // verdict on the frames, and a run stopped at once may have lost some).
    const int status = run->stop(signal);
    EXPECT_TRUE(status >= 0 && status < 128) << status << "\n" << run->output() << run->errors();
    EXPECT_NE(run->output().find(program.stoppedText), std::string::npos) << run->output();
}

const RunUntilStopped kMonitor{"Monitor", {PADLINK_TOOL, "monitor", kDevice}, "monitoring", "monitor stopped"};
const RunUntilStopped kPeripheral{"Peripheral", {PADLINK_TOOL, "peripheral"}, "Ctrl-C stops", "received 0 frames"};
const RunUntilStopped kLoopback{"Loopback", {PADLINK_TOOL, "loopback", "--seconds", "3600"}, "loopback on",
                                "result after"};

std::string signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "Int";
    case SIGTERM:
        return "Term";
    case SIGHUP:
        return "Hup";
    default:
        return "Quit";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StopSignals,
    ::testing::Combine(::testing::Values(kMonitor, kPeripheral, kLoopback,
                                         RunUntilStopped{"LinkHost", {LINK_HOST, kDevice}, "open port ok",
                                                         "readSerialDataLoop exit"}),
                       ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT)),
    [](const ::testing::TestParamInfo<std::tuple<RunUntilStopped, int>>& param) {
        return std::string(std::get<0>(param.param).name) + signalName(std::get<1>(param.param));
    });

class ClosedOutput : public ::testing::TestWithParam<RunUntilStopped> {};

// As `padlink ... | head -n 1` (the program stays the process run, so that a
// failed test can still end it): the reader goes away after the first line,
// while the program has nothing more to say. It ends by itself, with its own
// exit status (not 141, death by SIGPIPE), and its port let go.
TEST_P(ClosedOutput, EndsTheProgramCleanly)
{
    Pty pty;
    std::vector<std::string> argv{"/bin/bash", "-c", "exec \"$0\" \"$@\" > >(head -n 1)"};
    for (const std::string& arg : GetParam().argv)
        argv.push_back(arg == kDevice ? pty.path() : arg);
    Process run(argv, Process::Options{{}, "", true});
    ASSERT_TRUE(run.waitForText(GetParam().runningText)) << run.errors();
    const int status = run.wait();
    EXPECT_TRUE(status >= 0 && status < 128) << status << "\n" << run.errors();
    EXPECT_EQ(run.errors(), "");
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedOutput, ::testing::Values(kMonitor, kPeripheral, kLoopback),
                         [](const ::testing::TestParamInfo<RunUntilStopped>& param) {
                             return std::string(param.param.name);
                         });

// One line of /proc/PID/status, such as "SigIgn:", as a signal mask.
uint64_t statusMask(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(field.size()), nullptr, 16);
    return 0;
}

// Under nohup, and for a job a shell runs in the background, SIGHUP or
// SIGQUIT is ignored from the start. Blocking it would queue it all the same
// (a blocked signal is never discarded), and a closed terminal would end the
// program that nohup was meant to keep; so it stays ignored, unblocked in
// the main thread, which the kernel asks whether a signal is ignored. (A
// thread being created has every signal blocked for a moment: the other
// threads' masks tell nothing here.)
TEST(StopSignalsIgnoredAtStart, StayIgnored)
{
    Pty pty;
    for (const int ignored : {SIGHUP, SIGQUIT}) {
        const std::string trap = std::string("trap '' ") + (ignored == SIGHUP ? "HUP" : "QUIT");
        Process run({"/bin/bash", "-c", trap + "; exec \"$0\" \"$@\"", PADLINK_TOOL, "monitor", pty.path()},
                    Process::Options{{}, "", true});
        ASSERT_TRUE(run.waitForText("monitoring")) << run.errors();
        const uint64_t blocked = statusMask(run.pid(), "SigBlk:");
        EXPECT_EQ(blocked & bitOf(ignored), 0u) << strsignal(ignored) << " blocked: " << std::hex << blocked;
        EXPECT_NE(blocked & bitOf(SIGTERM), 0u) << std::hex << blocked;
        EXPECT_NE(statusMask(run.pid(), "SigIgn:") & bitOf(ignored), 0u) << strsignal(ignored);
        kill(run.pid(), ignored); // discarded: the program goes on until the SIGTERM below
        const int status = run.stop(SIGTERM);
        EXPECT_TRUE(status >= 0 && status < 128) << strsignal(ignored) << ": " << status << "\n" << run.errors();
        EXPECT_NE(run.output().find("monitor stopped"), std::string::npos) << run.output();
    }
}
