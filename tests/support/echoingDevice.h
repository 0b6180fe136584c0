// SPDX-License-Identifier: MIT
#pragma once
// Test support: the device side of a pseudo-terminal answering every byte
// with the same bytes, on a thread of its own, as a device in echo mode or a
// quick request/reply protocol does.

#include "pty.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace testsupport {

class EchoingDevice {
public:
    explicit EchoingDevice(Pty& pty) : pty_(pty), thread_([this] { echo(); }) {}
    ~EchoingDevice()
    {
        stop_ = true;
        thread_.join();
    }
    EchoingDevice(const EchoingDevice&) = delete;
    EchoingDevice& operator=(const EchoingDevice&) = delete;

private:
    void echo()
    {
        uint8_t chunk[4096];
        while (!stop_) {
            pollfd ready{pty_.master(), POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
            if (n > 0)
                pty_.send(chunk, static_cast<size_t>(n));
        }
    }

    Pty& pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace testsupport
