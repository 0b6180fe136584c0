// SPDX-License-Identifier: MIT
#pragma once
// The library's warnings and errors ("padLink: lost ..."), taken through
// setLinkMessages while a command shows its own account of the same events:
// one message per event. Its trace and info messages ("send data") go
// nowhere meanwhile.
// TODO: monitor still reads which event a line reports from its text; the
// link's events (registerLinkEventCallback) carry the kind but not yet the
// parts monitor words its own lines from (the device awaited, what stands at
// the path, the speed and character size the device kept).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "padLink/padLinkDriver.h"

namespace padlinktool {

class LibraryMessages {
public:
    /// Takes the library's messages; construct it before the link starts a
    /// thread. `giveBack` sends them where they went before (by default the
    /// library's own place, standard output and error).
    explicit LibraryMessages(std::function<void()> giveBack = [] { setLinkMessages(LinkMessages::standardOutput); });
    /// Gives them back; destroy it after the link stopped its thread.
    ~LibraryMessages();
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

    /// The whole lines written since the last call, each with its line end.
    std::vector<std::string> take();

private:
    std::function<void()> giveBack_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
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
