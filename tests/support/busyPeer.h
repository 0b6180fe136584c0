// SPDX-License-Identifier: MIT
#pragma once
// Test support: a peripheral that sends without a pause, so that the link's
// reader is always busy (inside the port's lock, or in the callback).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/pty.h"

namespace testsupport {

class BusyPeer {
public:
    explicit BusyPeer(Pty& pty) : pty_(pty), sender_([this] { run(); }) {}
    ~BusyPeer()
    {
        running_ = false;
        sender_.join();
    }
    BusyPeer(const BusyPeer&) = delete;
    BusyPeer& operator=(const BusyPeer&) = delete;

private:
    void run()
    {
        const char chunk[64] = {'b'};
        while (running_)
            if (::write(pty_.master(), chunk, sizeof chunk) < 0) // the queue is full
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Pty& pty_;
    std::atomic<bool> running_{true};
    std::thread sender_;
};

} // namespace testsupport
