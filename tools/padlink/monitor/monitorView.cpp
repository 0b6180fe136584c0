// SPDX-License-Identifier: MIT
#include "monitor/monitorView.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/printable.h"

namespace padlinktool {

// Passes received and sent bytes to one traffic view, and to a raw log and a capture where these
// were given. Received bytes are stamped on arrival, then either queued or passed through show(),
// which logs, records and displays them in that order. One mutex, admission_, guards the queue and
// the view, so a chunk from the reader thread and a sent one never interleave.
ReceivedView::ReceivedView(Console& console, const TrafficViewOptions& options, int logFd, const std::string& logName,
                           CaptureWriter* record)
    : logFd_(logFd),
      logName_(logName),
      record_(record),
      view_(options, [&console](const std::string& text) { console.print("%s", text.c_str()); })
{
}

void ReceivedView::onBytes(const char* data, int length)
{
    // Taken before the lock, so a wait for the mutex does not make the bytes look later than they
    // came.
    const Moment when = Moment::now(); // the reader's time of arrival
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const auto size = static_cast<size_t>(length);
    std::lock_guard<std::mutex> lock(admission_);
    lastBytes_ = when.steady;
    if (holding_)
        held_.emplace_back(when, std::vector<uint8_t>(bytes, bytes + size));
    else
        show(bytes, size, when);
}

// Sent bytes bypass the raw log, which holds received bytes only, and are shown even while
// received ones are held.
void ReceivedView::showSent(const std::vector<uint8_t>& bytes)
{
    const Moment when = Moment::now();
    std::lock_guard<std::mutex> lock(admission_);
    if (record_ != nullptr)
        record_->record(Direction::sent, bytes.data(), bytes.size(), when);
    view_.show(Direction::sent, bytes.data(), bytes.size(), when);
}

void ReceivedView::showHeldAfterPause()
{
    constexpr auto kPause = std::chrono::milliseconds(100); // far longer than a character takes to arrive
    std::lock_guard<std::mutex> lock(admission_);
    // With the last byte at 0 ms, a call at 60 ms returns here and one at 100 ms goes on.
    if (holding_ || !view_.holding() || std::chrono::steady_clock::now() - lastBytes_ < kPause)
        return;
    view_.showHeld();
}

void ReceivedView::holdUntilAdmitted()
{
    std::lock_guard<std::mutex> lock(admission_);
    holding_ = true;
}

void ReceivedView::admit()
{
    std::lock_guard<std::mutex> lock(admission_);
    holding_ = false;
    // Each chunk keeps its arrival time; onBytes() waits on the lock meanwhile, so newer bytes
    // follow the kept ones.
    for (const auto& [when, bytes] : held_)
        show(bytes.data(), bytes.size(), when);
    held_.clear();
    held_.shrink_to_fit();
}

// The caller must hold admission_; locking it again here would deadlock.
void ReceivedView::show(const uint8_t* bytes, size_t size, const Moment& when)
{
    log(bytes, size);
    if (record_ != nullptr)
        record_->record(Direction::received, bytes, size, when);
    view_.show(Direction::received, bytes, size, when);
}

void ReceivedView::finish()
{
    std::lock_guard<std::mutex> lock(admission_);
    view_.finish();
}

void ReceivedView::log(const uint8_t* bytes, size_t size)
{
    for (size_t done = 0; logFd_ >= 0 && !logFailed_ && done < size;) {
        const ssize_t n = ::write(logFd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) { // a full disk must not stop the display, but a log with holes must not pass for whole
            printError("cannot write the log %s: %s; received bytes are no longer logged (the display goes on)",
                       printable(logName_).c_str(), n < 0 ? std::strerror(errno) : "nothing was written");
            logFailed_ = true;
            return;
        }
        // A write may be partial: if 4 of 10 bytes went out, the next asks for 6 from offset 4.
        done += static_cast<size_t>(n);
    }
}

} // namespace padlinktool
