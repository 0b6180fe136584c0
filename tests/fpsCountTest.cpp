// SPDX-License-Identifier: MIT
// FpsCount with chosen time points: window trimming at its exact edge and the
// rate as intervals over whole microseconds.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fps_count.h"

using std::chrono::milliseconds;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

namespace {

const FpsCount::TimePoint kStart{std::chrono::seconds(1700000000)};

// A counter ticked at kStart + each offset.
template <typename Duration>
FpsCount tickedAt(std::initializer_list<Duration> offsets)
{
    FpsCount counter;
    for (Duration offset : offsets)
        counter.tic(kStart + offset);
    return counter;
}

} // namespace

TEST(FpsCount, NeedsThreeTimePointsForARate)
{
    EXPECT_EQ(FpsCount().fps(), 0.0);
    EXPECT_EQ(tickedAt({milliseconds(0)}).fps(), 0.0);
    EXPECT_EQ(tickedAt({milliseconds(0), milliseconds(1)}).fps(), 0.0);
    EXPECT_EQ(tickedAt({milliseconds(0), milliseconds(10), milliseconds(20)}).fps(), 100.0);
}

TEST(FpsCount, RateIsIntervalsOverWholeMicroseconds)
{
    // 2 intervals over 1999 whole microseconds (the extra 999 ns are dropped).
    const FpsCount counter = tickedAt({nanoseconds(0), nanoseconds(1000000), nanoseconds(1999999)});
    EXPECT_DOUBLE_EQ(counter.fps(), 2 * 1e6 / 1999);
    // A span under one microsecond divides by zero, as floating point does.
    EXPECT_TRUE(std::isinf(tickedAt({nanoseconds(0), nanoseconds(300), nanoseconds(600)}).fps()));
}

struct WindowCase {
    const char* name;
    std::vector<long long> offsetsUs; // tick times after kStart
    size_t kept;
    double rate;
};

class FpsCountWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FpsCountWindow, KeepsWhatFitsIn1100WholeMilliseconds)
{
    FpsCount counter;
    for (long long offset : GetParam().offsetsUs)
        counter.tic(kStart + microseconds(offset));
    EXPECT_EQ(counter.frames_ts.size(), GetParam().kept);
    EXPECT_DOUBLE_EQ(counter.fps(), GetParam().rate);
    EXPECT_EQ(counter.total, static_cast<long long>(GetParam().offsetsUs.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FpsCountWindow,
    ::testing::Values(
        // exactly 1100 ms apart: both stay, still no rate
        WindowCase{"Exactly1100Stays", {0, 1100000, 2200000}, 2, 0.0},
        // 1100.999 ms truncates to 1100 and stays
        WindowCase{"TruncatedTo1100Stays", {0, 500000, 1100999}, 3, 2 * 1e6 / 1100999},
        // 1101 ms is over the edge
        WindowCase{"Over1100Leaves", {0, 500000, 1101000}, 2, 0.0},
        // a pause of 1101 ms or more leaves only the newest
        WindowCase{"PauseEmptiesTheWindow", {0, 10000, 20000, 1200000}, 1, 0.0},
        // once a second: never more than two points
        WindowCase{"OncePerSecond", {0, 1000000, 2000000, 3000000}, 2, 0.0},
        // 550.5 ms steps: two intervals span 1101 ms
        WindowCase{"HalfWindowSteps", {0, 550500, 1101000, 1651500}, 2, 0.0},
        // a wall clock stepping back: nothing trimmed, the rate goes negative
        WindowCase{"ClockStepsBack", {10000, 20000, 5000}, 3, 2 * 1e6 / -5000}),
    [](const ::testing::TestParamInfo<WindowCase>& param) { return std::string(param.param.name); });

TEST(FpsCount, SteadyThirtyPerSecondSettlesAtThirtyFourPoints)
{
    FpsCount counter;
    for (int i = 0; i < 300; ++i)
        counter.tic(kStart + nanoseconds(1000000000LL * i / 30));
    EXPECT_EQ(counter.frames_ts.size(), 34u);
    EXPECT_NEAR(counter.fps(), 30.0, 0.01);
    EXPECT_EQ(counter.total, 300);
}

TEST(FpsCount, SteadyStreamStopsAllocating)
{
    FpsCount counter;
    for (int i = 0; i < 2000; ++i)
        counter.tic(kStart + milliseconds(i));
    const auto* storage = counter.frames_ts.data();
    const size_t capacity = counter.frames_ts.capacity();
    for (int i = 2000; i < 4000; ++i)
        counter.tic(kStart + milliseconds(i));
    EXPECT_EQ(counter.frames_ts.data(), storage);
    EXPECT_EQ(counter.frames_ts.capacity(), capacity);
    EXPECT_EQ(counter.frames_ts.size(), 1101u);
}

TEST(FpsCount, ResetEmptiesTheWindowAndKeepsTheTotal)
{
    FpsCount counter = tickedAt({milliseconds(0), milliseconds(10), milliseconds(20)});
    counter.reset();
    EXPECT_EQ(counter.fps(), 0.0);
    EXPECT_TRUE(counter.frames_ts.empty());
    EXPECT_EQ(counter.total, 3);
    counter.tic();
    EXPECT_EQ(counter.frames_ts.size(), 1u);
}

TEST(FpsCount, RealClockTicksMeasureARate)
{
    FpsCount counter;
    for (int i = 0; i < 5; ++i) {
        counter.tic();
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_GT(counter.fps(), 0.0);
}
