// SPDX-License-Identifier: MIT
#pragma once
// Test support: a fixture whose device path is a symbolic link to a
// pseudo-terminal that the test makes, swaps and closes, as an adapter is
// plugged in, replaced by another and pulled out; or hangs up and puts back,
// as the same adapter is pulled out and plugged in again.

#include <gtest/gtest.h>

#include <filesystem>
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

    // The same device goes away (its node leaves the path, every descriptor
    // of it hangs up) and comes back: a pseudo-terminal that ended never
    // returns. Hanging it up needs privilege (Pty::hangUp).
    void takeAway()
    {
        std::filesystem::remove(device);
        ASSERT_TRUE(peer->hangUp());
    }
    void bringBack() { std::filesystem::create_symlink(peer->path(), device); }

    TempDir dir;
    const std::string device = dir.file("peripheral");
    std::unique_ptr<Pty> peer;
};

} // namespace testsupport
