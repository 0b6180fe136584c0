// SPDX-License-Identifier: MIT
#pragma once
// padlink monitor's lines typed while the device is away, encoded and in
// order: they go out when it is back. Monitor keeps reading input meanwhile,
// so that an end of input ends it at once; the queue has a limit, so that
// input piped in while the device is away cannot fill the memory (monitor
// then leaves the rest unread and only watches for the end of input).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace padlinktool {

class WaitingLines {
public:
    static constexpr size_t kMaxBytes = 1024 * 1024;

    bool empty() const { return lines_.empty(); }
    bool full() const { return bytes_ >= kMaxBytes; }
    size_t count() const { return lines_.size(); }
    size_t bytes() const { return bytes_; }

    void push(std::vector<uint8_t> line)
    {
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    std::vector<uint8_t> pop()
    {
        std::vector<uint8_t> line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line.size();
        return line;
    }

private:
    std::deque<std::vector<uint8_t>> lines_;
    size_t bytes_ = 0;
};

} // namespace padlinktool
