// SPDX-License-Identifier: MIT
// padlink loopback's reports, run as a user runs it: the interval lines of a
// soak say what is per interval and what is the run's total.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/padlinkTool.h"
#include "support/process.h"

using testsupport::padlink;

TEST(PadlinkLoopbackInterval, LinesSayWhatIsSinceTheLastLineAndWhatIsTheRunsTotal)
{
    auto run = padlink({"loopback", "--seconds", "4.5", "--interval", "1"});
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
