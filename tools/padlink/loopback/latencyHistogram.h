// SPDX-License-Identifier: MIT
#pragma once
// Delivery latencies for padlink loopback: percentiles from a histogram of
// fixed size, and "beyond its range" rather than a made-up figure.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace padlinktool {

// Delivery latencies in 10 us bins up to 100 ms: constant memory however
// long the run. Latencies beyond that are counted, not placed.
class LatencyHistogram {
public:
    static constexpr double kLimitMs = 100;

    void add(int64_t nanos)
    {
        const int64_t bin = (std::max<int64_t>(0, nanos) + kBinNs - 1) / kBinNs; // upper edge, in bins
        if (bin <= kBins) // beyond: counted in count_ only
            ++bins_[static_cast<size_t>(std::max<int64_t>(bin, 1) - 1)];
        ++count_;
        worst_ = std::max(worst_, nanos);
    }
    // Upper edge of the bin holding the given fraction of samples, in ms,
    // but never more than the largest sample: the edge is not a latency that
    // was measured. Empty when that sample lies beyond the histogram (over
    // kLimitMs).
    std::optional<double> percentileMs(double fraction) const
    {
        if (count_ == 0)
            return 0.0;
        const auto wanted = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count_))), 1);
        uint64_t seen = 0;
        for (size_t bin = 0; bin < bins_.size(); ++bin)
            if ((seen += bins_[bin]) >= wanted)
                return std::min(static_cast<double>((static_cast<int64_t>(bin) + 1) * kBinNs) / 1e6, worstMs());
        return std::nullopt;
    }
    double worstMs() const { return static_cast<double>(worst_) / 1e6; }
    uint64_t count() const { return count_; }
    void clear() { *this = LatencyHistogram(); }

private:
    static constexpr int64_t kBinNs = 10000;
    static constexpr int64_t kBins = static_cast<int64_t>(kLimitMs * 1e6) / kBinNs;
    std::vector<uint64_t> bins_ = std::vector<uint64_t>(kBins);
    uint64_t count_ = 0;
    int64_t worst_ = 0;
};

} // namespace padlinktool
