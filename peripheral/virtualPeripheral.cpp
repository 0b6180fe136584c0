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

namespace {

// How long the peripheral rests between looks while no host has the
// terminal side open.
constexpr auto kNoHostRest = std::chrono::milliseconds(5);

} // namespace

VirtualPeripheral::VirtualPeripheral()
{
    // Only the far side is kept: the terminal side lives while it is open, and
    // this program, which plays the device, never holds the device a host
    // opens (no host is told it is held by the peripheral).
    const RawPty pty = openRawPty();
    master_ = pty.master;
    ::close(pty.slave);
    path_ = pty.path;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

VirtualPeripheral::~VirtualPeripheral()
{
    stop();
    ::close(master_);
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
        // With no host on the terminal side the far side reports a hang-up
        // at once: what the device sends then reaches nobody, as on a real
        // line, and the next host does not get it stale.
        if ((ready.revents & POLLHUP) != 0) {
            outbox_.clear();
            std::this_thread::sleep_for(kNoHostRest);
            continue;
        }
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
