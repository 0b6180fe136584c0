// SPDX-License-Identifier: MIT
#pragma once
// What padlink monitor shows: received bytes as a hex dump with frames
// checked, as text, or as frames only, logged raw on the way; and what was
// sent, the same way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/console.h"
#include "frame.h"
#include "monitor/terminalText.h"

namespace padlinktool {

// What arrives, shown the chosen way and logged raw. Runs on the link's
// reader thread.
class ReceivedView {
public:
    /// `show`: hex | text | frames; `logFd`: the raw log, or -1 for none,
    /// named `logName` in messages; `colour`: the text view passes colour codes.
    ReceivedView(Console& console, const std::string& show, int logFd, bool colour = false,
                 const std::string& logName = "")
        : console_(console), show_(show), logFd_(logFd), logName_(logName), text_(localeIsUtf8(), colour)
    {
    }

    void onBytes(const char* data, int length);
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
    void show(const uint8_t* bytes, size_t size);
    void log(const uint8_t* bytes, size_t size);
    void showHex(const uint8_t* bytes, size_t size);
    void showFrames(const uint8_t* bytes, size_t size);

    Console& console_;
    const std::string show_;
    const int logFd_;
    const std::string logName_;
    std::atomic<bool> logFailed_{false};
    std::mutex admission_; // held while bytes are shown: kept bytes come first, in order
    bool holding_ = false;
    std::vector<uint8_t> held_;
    std::chrono::steady_clock::time_point lastBytes_;
    padlinkkit::FrameParser parser_;
    TerminalText text_;
};

/// Shows bytes that went out, in the view `show` (nothing in the text view:
/// the user sees what they typed).
void showSent(Console& console, const std::string& show, const std::vector<uint8_t>& bytes);

} // namespace padlinktool
