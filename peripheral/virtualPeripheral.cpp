// SPDX-License-Identifier: MIT
#include "virtualPeripheral.h"

#include "rawPty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace padlinkkit {

VirtualPeripheral::VirtualPeripheral()
{
    // The terminal side stays open here so that it survives the host closing
    // and reopening it.
    const RawPty pty = openRawPty();
    master_ = pty.master;
    slave_ = pty.slave;
    path_ = pty.path;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

VirtualPeripheral::~VirtualPeripheral()
{
    stop();
    ::close(master_);
    ::close(slave_);
}

void VirtualPeripheral::start(const PeripheralOptions& options)
{
    stop();
    options_ = options;
    running_ = true;
    streaming_ = options.streamBytesPerSecond > 0;
    thread_ = std::thread([this] { run(); });
}

void VirtualPeripheral::stop()
{
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

PeripheralCounters VirtualPeripheral::counters() const
{
    std::lock_guard<std::mutex> lock(countersMutex_);
    return counters_;
}

void VirtualPeripheral::run()
{
    const auto startedAt = std::chrono::steady_clock::now();
    while (running_) {
        pollfd ready{master_, POLLIN, 0};
        poll(&ready, 1, 1);
        receive();
        if (streaming_)
            streamDue(startedAt);
        flush();
    }
}

void VirtualPeripheral::receive()
{
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = ::read(master_, chunk, sizeof chunk)) > 0) {
        parser_.feed(chunk, static_cast<size_t>(n), [this](const Frame& frame) {
            {
                std::lock_guard<std::mutex> lock(countersMutex_);
                counters_.received.count(frame);
                if (frame.checkOk && options_.answerFrames)
                    ++counters_.answers;
            }
            if (frame.checkOk && options_.answerFrames)
                appendFrame(outbox_, answerSequence_++, frame.payload.data(), frame.payload.size());
            if (!frame.checkOk && options_.onDroppedFrame)
                options_.onDroppedFrame(frame);
        });
    }
}

// Queues the frames that the byte rate allows by now.
void VirtualPeripheral::streamDue(std::chrono::steady_clock::time_point startedAt)
{
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    const size_t frameSize = options_.payloadBytes + kFrameOverhead;
    const double allowed = elapsed * options_.streamBytesPerSecond;
    uint64_t framesSent;
    {
        std::lock_guard<std::mutex> lock(countersMutex_);
        framesSent = counters_.framesSent;
    }
    while (static_cast<double>((framesSent + 1) * frameSize) <= allowed) {
        appendStampedFrame(outbox_, nextSequence_++, options_.payloadBytes);
        ++framesSent;
    }
    std::lock_guard<std::mutex> lock(countersMutex_);
    counters_.framesSent = framesSent;
}

void VirtualPeripheral::flush()
{
    size_t written = 0;
    while (written < outbox_.size()) {
        const ssize_t n = ::write(master_, outbox_.data() + written, outbox_.size() - written);
        if (n <= 0)
            break; // queue full: the rest goes on the next turn
        written += static_cast<size_t>(n);
    }
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(written));
    std::lock_guard<std::mutex> lock(countersMutex_);
    counters_.bytesSent += written;
}

} // namespace padlinkkit
