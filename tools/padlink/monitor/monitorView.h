// SPDX-License-Identifier: MIT
#pragma once
// What padlink monitor shows of the traffic (common/trafficView.h): received
// bytes as a hex dump with frames checked, as text, or as frames only, logged
// raw on the way and recorded with what was sent (common/captureFile.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/captureFile.h"
#include "common/console.h"
#include "common/stampClock.h"
#include "common/trafficView.h"

namespace padlinktool {

// What arrives, shown the chosen way, logged raw and recorded; received
// bytes come on the link's reader thread.
class ReceivedView {
public:
    /// `logFd`: the raw log, or -1 for none, named `logName` in messages;
    /// `record`: the capture, when one is being written.
    ReceivedView(Console& console, const TrafficViewOptions& options, int logFd, const std::string& logName = "",
                 CaptureWriter* record = nullptr);

    void onBytes(const char* data, int length);
    /// Shows and records bytes about to go out: before they go, so that the
    /// device's reply comes after them.
    void showSent(const std::vector<uint8_t>& bytes);
    /// Keeps what arrives, unshown and unlogged, until admit(): while
    /// monitor waits for a device, the link may open whatever appears at the
    /// path, a plain file too, before monitor has seen that it is a terminal.
    void holdUntilAdmitted();
    /// Shows and logs what was kept, and from now on what arrives.
    void admit();
    /// Shows, escaped, a character the text view keeps unfinished when no
    /// byte came for a short pause: the rest may never come (a device that
    /// cut it off), and the user must see that something came.
    void showHeldAfterPause();
    /// Shows what the text view still keeps (a character cut off at the
    /// end); once no more bytes come.
    void finish();
    /// Whether a write to the log failed (said on standard error when it
    /// did; nothing more was logged after it).
    bool logFailed() const { return logFailed_; }

private:
    void show(const uint8_t* bytes, size_t size, const Moment& when);
    void log(const uint8_t* bytes, size_t size);

    const int logFd_;
    const std::string logName_;
    CaptureWriter* const record_;
    std::atomic<bool> logFailed_{false};
    std::mutex admission_; // held while bytes are shown: kept bytes come first, in order
    bool holding_ = false;
    std::vector<std::pair<Moment, std::vector<uint8_t>>> held_;
    std::chrono::steady_clock::time_point lastBytes_;
    TrafficView view_;
};

} // namespace padlinktool
