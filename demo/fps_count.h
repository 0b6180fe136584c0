// SPDX-License-Identifier: MIT
#pragma once
// FpsCount: frames per second over a sliding window of about 1.1 seconds.
// Call tic() once per frame and fps() whenever the rate is wanted. Not
// thread-safe: one counter is used by one thread at a time.

#include <chrono>
#include <vector>

class FpsCount {
public:
    using TimePoint = std::chrono::system_clock::time_point; // nanosecond ticks

    /// The window, oldest first. Its span never exceeds 1100 whole milliseconds.
    std::vector<TimePoint> frames_ts;
    /// tic() calls since construction; reset() leaves it alone.
    long long total = 0;

    /// Records one frame now and drops the time points that fell out of the window.
    void tic() { tic(std::chrono::system_clock::now()); }

    /// Records one frame at a given time (for replaying recorded time stamps).
    void tic(TimePoint at)
    {
        frames_ts.push_back(at);
        ++total;
        trim();
    }

    /// Intervals per second over the window; 0.0 until it holds three time points.
    double fps() const
    {
        const size_t n = frames_ts.size();
        if (n <= 2)
            return 0.0;
        const long long spanUs =
            std::chrono::duration_cast<std::chrono::microseconds>(frames_ts.back() - frames_ts.front()).count();
        return static_cast<double>(n - 1) * 1e6 / static_cast<double>(spanUs);
    }

    /// Empties the window, so the rate starts afresh (0.0 until three new
    /// frames); keeps `total`, which counts every frame ever ticked.
    void reset() { frames_ts.clear(); }

private:
    static constexpr long long kWindowMs = 1100;

    // Keeps the newest point and every point within 1100 ms of it (a span of
    // exactly 1100 whole milliseconds stays). Erasing in one step keeps the
    // storage, so a steady stream never allocates.
    void trim()
    {
        const TimePoint newest = frames_ts.back();
        auto firstKept = frames_ts.begin();
        while (std::chrono::duration_cast<std::chrono::milliseconds>(newest - *firstKept).count() > kWindowMs)
            ++firstKept;
        frames_ts.erase(frames_ts.begin(), firstKept);
    }
};
