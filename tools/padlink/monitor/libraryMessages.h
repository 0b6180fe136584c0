// SPDX-License-Identifier: MIT
#pragma once
// The library's own lines on standard error ("padLink: lost ..."), taken
// from std::cerr while a command shows its own account of the same events:
// one message per event. padlink's own errors go to standard error through
// C stdio (printError) and are not taken.

#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

namespace padlinktool {

class LibraryMessages {
public:
    /// Takes std::cerr over; construct it before the link starts a thread.
    LibraryMessages();
    /// Puts std::cerr back; destroy it after the link stopped its thread.
    ~LibraryMessages();
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

    /// The whole lines written since the last call, each with its line end.
    std::vector<std::string> take();

private:
    // Unbuffered: every write reaches xsputn/overflow, under the lock, from
    // whichever thread writes.
    class Capture : public std::streambuf {
    public:
        std::vector<std::string> takeLines();

    protected:
        std::streamsize xsputn(const char* text, std::streamsize count) override;
        int_type overflow(int_type character) override;

    private:
        std::mutex mutex_;
        std::string pending_;
    };

    Capture capture_;
    std::streambuf* original_;
};

/// What the library said of the line settings it asked for and did not get
/// ("... did not take the line settings: ... the device runs at 9600 baud,
/// 8 data bits"): the speed and character size the device kept.
struct RefusedSettings {
    std::string speed; ///< as the library says it, e.g. "9600 baud"
    int dataBits = 8;
};
std::optional<RefusedSettings> refusedSettingsIn(const std::string& line);

/// Whether the line is the library's report of a lost device.
bool isLossReport(const std::string& line);

/// The library's lines on which device it opens after a loss (another
/// device, or no terminal, at the path; a terminal that a session has; its
/// own device back under another name) in monitor's words, without the
/// "padlink: " in front; nothing for any other line.
std::optional<std::string> deviceChoiceInMonitorWords(const std::string& line);

} // namespace padlinktool
