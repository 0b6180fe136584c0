// SPDX-License-Identifier: MIT
#pragma once
// Test support: a receive callback that records every chunk it is given.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "padLink/padLinkDriver.h"
#include "support/pty.h"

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

// A link named to a fresh pseudo-terminal, with a recording callback; the
// test starts it, and the fixture stops it.
class LinkOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSerialName(pty.path());
        registerRecDataCallback(recorder.handler());
    }
    void TearDown() override
    {
        stopPadLink();
        unrigsterRecDataCallback(0);
    }

    Pty pty;
    ChunkRecorder recorder;
};

} // namespace testsupport
