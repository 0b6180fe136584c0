// SPDX-License-Identifier: MIT
#pragma once
// Test support: a fixture whose device path is a symbolic link to a
// pseudo-terminal that the test makes, swaps and closes, as an adapter is
// plugged in, replugged and pulled out.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process.h"
#include "pty.h"

namespace testsupport {

class PluggableDevice : public ::testing::Test {
protected:
    Pty& plugIn()
    {
        peer = plugInAt(device);
        return *peer;
    }
    void pullOut() { pullOutFrom(device, *peer); }

    TempDir dir;
    const std::string device = dir.file("peripheral");
    std::unique_ptr<Pty> peer;
};

} // namespace testsupport
