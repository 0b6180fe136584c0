// SPDX-License-Identifier: MIT
// The kit's programs that run until they are stopped (padlink monitor,
// peripheral and loopback, the link host) block SIGINT and SIGTERM before
// they start any thread and take them synchronously: no thread can be handed
// one for a handler, which ThreadSanitizer may delay and now and then never
// run. Each is run as a user runs it, its threads are looked at while it
// runs, and it must stop cleanly on either signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdint>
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
    for (const uint64_t mask : masks) {
        EXPECT_NE(mask & bitOf(SIGINT), 0u) << std::hex << mask;
        EXPECT_NE(mask & bitOf(SIGTERM), 0u) << std::hex << mask;
    }
    // Its own exit status, not death by the signal (loopback's is its
    // verdict on the frames, and a run stopped at once may have lost some).
    const int status = run->stop(signal);
    EXPECT_TRUE(status >= 0 && status < 128) << status << "\n" << run->output() << run->errors();
    EXPECT_NE(run->output().find(program.stoppedText), std::string::npos) << run->output();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StopSignals,
    ::testing::Combine(
        ::testing::Values(
            RunUntilStopped{"Monitor", {PADLINK_TOOL, "monitor", kDevice}, "monitoring", "monitor stopped"},
            RunUntilStopped{"Peripheral", {PADLINK_TOOL, "peripheral"}, "Ctrl-C stops", "received 0 frames"},
            RunUntilStopped{"Loopback", {PADLINK_TOOL, "loopback", "--seconds", "3600"}, "loopback on", "result after"},
            RunUntilStopped{"LinkHost", {LINK_HOST, kDevice}, "open port ok", "readSerialDataLoop exit"}),
        ::testing::Values(SIGINT, SIGTERM)),
    [](const ::testing::TestParamInfo<std::tuple<RunUntilStopped, int>>& param) {
        return std::string(std::get<0>(param.param).name) + (std::get<1>(param.param) == SIGINT ? "Int" : "Term");
    });
