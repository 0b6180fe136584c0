// SPDX-License-Identifier: MIT
// padlink loopback's reports, run as a user runs it: the interval lines of a
// soak say what is per interval and what is the run's total, and a run
// stopped before its time says so, in text and in JSON.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/padlinkTool.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::padlink;

TEST(PadlinkLoopbackInterval, LinesSayWhatIsSinceTheLastLineAndWhatIsTheRunsTotal)
{
    // A tenth of the line rate: the lines' arithmetic is checked, not the
    // throughput of a busy machine.
    auto run = padlink({"loopback", "--rate", "10000", "--seconds", "4.5", "--interval", "1"});
    const int status = run->wait();
    EXPECT_TRUE(status == 0 || status == 1) << run->output() << run->errors(); // a sanitizer's memory may grow
    const std::regex line("since the last line: in ([0-9]+) frames  lost ([0-9]+)  corrupt ([0-9]+)  latency "
                          "[^;]*;  run total: in ([0-9]+) frames  lost ([0-9]+)  corrupt ([0-9]+);");
    unsigned long long sum = 0, lines = 0, total = 0;
    const std::string& out = run->output();
    for (auto match = std::sregex_iterator(out.begin(), out.end(), line); match != std::sregex_iterator(); ++match) {
        sum += std::stoull((*match)[1]);
        total = std::stoull((*match)[4]);
        EXPECT_EQ(sum, total) << out; // each line's own count adds up to the running total
        ++lines;
    }
    EXPECT_GE(lines, 3u) << out;
    EXPECT_GT(total, 0u) << out;
}

namespace {

// Whether process `pid` runs the link's reader thread (the link is started).
bool readerRunning(pid_t pid)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "padLink-reader")
            return true;
    }
    return false;
}

class PadlinkLoopbackStopped : public ::testing::TestWithParam<bool> {};

} // namespace

TEST_P(PadlinkLoopbackStopped, SaysItWasStoppedEarlyAndIsNoPlainPass)
{
    const bool json = GetParam();
    std::vector<std::string> args{"loopback", "--seconds", "600"};
    if (json)
        args.push_back("--json");
    auto run = padlink(args);
    ASSERT_TRUE(testsupport::waitUntil([&] { return readerRunning(run->pid()); })) << run->errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // some frames to judge
    const int status = run->stop(SIGINT);
    const std::string& out = run->output();
    if (out.find("NOTHING SENT") != std::string::npos)
        GTEST_SKIP() << "the stop came before the first frame (a busy machine)";
    EXPECT_EQ(out.find("PASS"), std::string::npos) << out;
    if (json) {
        const auto report = nlohmann::json::parse(out);
        EXPECT_EQ(report.at("verdict"), status == 0 ? "STOPPED" : "FAIL") << out;
        EXPECT_EQ(report.at("stopped_early"), true);
        EXPECT_EQ(report.at("planned_seconds"), 600.0);
        EXPECT_LT(report.at("seconds").get<double>(), 600.0);
    } else {
        EXPECT_TRUE(std::regex_search(out, std::regex("\nstopped after [0-9.]+ of 600 s\n"))) << out;
        if (status == 0) {
            EXPECT_TRUE(std::regex_search(out, std::regex("\nSTOPPED after [0-9.]+ of 600 s: nothing lost"))) << out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, PadlinkLoopbackStopped, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Json" : "Text"; });
