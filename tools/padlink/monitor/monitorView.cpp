// SPDX-License-Identifier: MIT
#include "monitor/monitorView.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/printable.h"

namespace padlinktool {
namespace {

using padlinkkit::Frame;

std::string frameLine(const char* direction, const Frame& frame)
{
    char head[96];
    if (!frame.checkOk) {
        std::snprintf(head, sizeof head, "[%s] %s frame #%u CHECK BYTE WRONG: got 0x%02x, want 0x%02x\n",
                      timeStamp().c_str(), direction, frame.sequence, frame.check, frame.expected);
        return head;
    }
    std::snprintf(head, sizeof head, "[%s] %s frame #%u ok, %zu payload bytes\n", timeStamp().c_str(), direction,
                  frame.sequence, frame.payload.size());
    return head + hexDump(frame.payload.data(), frame.payload.size());
}

} // namespace

void ReceivedView::onBytes(const char* data, int length)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const auto size = static_cast<size_t>(length);
    std::lock_guard<std::mutex> lock(admission_);
    lastBytes_ = std::chrono::steady_clock::now();
    if (holding_)
        held_.insert(held_.end(), bytes, bytes + size);
    else
        show(bytes, size);
}

void ReceivedView::showHeldAfterPause()
{
    constexpr auto kPause = std::chrono::milliseconds(100); // far longer than a character takes to arrive
    std::lock_guard<std::mutex> lock(admission_);
    if (holding_ || show_ != "text" || !text_.holding() || std::chrono::steady_clock::now() - lastBytes_ < kPause)
        return;
    console_.print("%s", text_.finish().c_str());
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
    if (!held_.empty())
        show(held_.data(), held_.size());
    held_.clear();
    held_.shrink_to_fit();
}

void ReceivedView::show(const uint8_t* bytes, size_t size)
{
    log(bytes, size);
    if (show_ == "text")
        console_.print("%s", text_.take(bytes, size).c_str());
    else if (show_ == "frames")
        showFrames(bytes, size);
    else
        showHex(bytes, size);
}

void ReceivedView::finish()
{
    if (show_ == "text")
        console_.print("%s", text_.finish().c_str());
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
        done += static_cast<size_t>(n);
    }
}

void ReceivedView::showHex(const uint8_t* bytes, size_t size)
{
    console_.print("[%s] RX %zu bytes\n%s", timeStamp().c_str(), size, hexDump(bytes, size).c_str());
    parser_.feed(bytes, size, [&](const Frame& frame) {
        if (frame.checkOk)
            console_.print("  frame #%u ok, %zu payload bytes\n", frame.sequence, frame.payload.size());
        else
            console_.print("  frame #%u CHECK BYTE WRONG: got 0x%02x, want 0x%02x\n", frame.sequence,
                           frame.check, frame.expected);
    });
}

void ReceivedView::showFrames(const uint8_t* bytes, size_t size)
{
    const uint64_t skippedBefore = parser_.skipped();
    parser_.feed(bytes, size, [&](const Frame& frame) { console_.print("%s", frameLine("RX", frame).c_str()); });
    if (parser_.skipped() > skippedBefore)
        console_.print("[%s] RX %llu bytes outside frames\n", timeStamp().c_str(),
                       static_cast<unsigned long long>(parser_.skipped() - skippedBefore));
}

void showSent(Console& console, const std::string& show, const std::vector<uint8_t>& bytes)
{
    if (show == "text")
        return; // the user sees what they typed
    if (show == "frames" && padlinkkit::isOneFrame(bytes.data(), bytes.size())) {
        padlinkkit::FrameParser parser;
        parser.feed(bytes.data(), bytes.size(), [&](const Frame& frame) {
            console.print("%s", frameLine("TX", frame).c_str());
        });
        return;
    }
    console.print("[%s] TX %zu bytes\n%s", timeStamp().c_str(), bytes.size(),
                  hexDump(bytes.data(), bytes.size()).c_str());
}

} // namespace padlinktool
