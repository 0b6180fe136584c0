#pragma once
// Test support: a receive callback that records every chunk it is given.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "padLink/padLinkDriver.h"

namespace testsupport {

class ChunkRecorder {
public:
    RecvDataHandler handler()
    {
        return [this](const char* data, int length) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.insert(bytes_.end(), data, data + length);
            chunkSizes_.push_back(length);
        };
    }
    size_t byteCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_.size();
    }
    std::vector<uint8_t> bytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {bytes_.begin(), bytes_.end()};
    }
    std::vector<int> chunkSizes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunkSizes_;
    }

private:
    std::mutex mutex_;
    std::vector<char> bytes_;
    std::vector<int> chunkSizes_;
};

} // namespace testsupport
