// SPDX-License-Identifier: MIT
#pragma once
// The traffic between a host and its device as padlink shows it, for monitor
// and tap: each chunk received (RX, from the device) or sent (TX, to it) as a
// hex dump with frames checked, as text, or as frames only, with a time stamp
// and its direction. In the text view with stamps, a stamp starts each line:
// a line that arrives in pieces stays one line, and a line of the other
// direction starts on a line of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/stampClock.h"
#include "common/terminalText.h"
#include "frame.h"

namespace padlinktool {

enum class Direction {
    received, ///< RX: from the device to the host
    sent,     ///< TX: from the host to the device
};

struct TrafficViewOptions {
    std::string show = "hex"; ///< hex | text | frames | none
    /// The stamps' form. Without one the hex and frames views stamp the time
    /// of day, and the text view shows received text only, unstamped (the
    /// user sees what they typed).
    std::optional<StampForm> stamps;
    bool utf8 = false;   ///< the terminal shows UTF-8 (text view)
    bool colour = false; ///< the text view passes colour codes
};

class TrafficView {
public:
    using Output = std::function<void(const std::string&)>;

    /// Shows through `output`; elapsed stamps count from `start`.
    TrafficView(const TrafficViewOptions& options, Output output, Moment start = Moment::now());

    /// Shows a chunk taken at `when`. Safe from several threads: chunks are
    /// shown whole, in the order of the calls.
    void show(Direction direction, const uint8_t* bytes, size_t size, const Moment& when);
    /// A line about the traffic (device gone), stamped, on a line of its own.
    void note(const std::string& text, const Moment& when);
    /// Shows, escaped, an unfinished character the text view keeps: no more
    /// bytes came for a while. Whether there was one.
    bool showHeld();
    /// Whether the text view keeps an unfinished character.
    bool holding() const;
    /// Shows what the text view still keeps; no more chunks come.
    void finish();

private:
    void showHex(Direction direction, const uint8_t* bytes, size_t size, const std::string& stamp);
    void showFrames(Direction direction, const uint8_t* bytes, size_t size, const std::string& stamp);
    void showText(Direction direction, const std::string& text, const std::string& stamp);
    std::string stampOf(const Moment& when);

    const TrafficViewOptions options_;
    const Output output_;
    mutable std::mutex mutex_;
    std::optional<StampClock> clock_;
    padlinkkit::FrameParser parsers_[2];
    TerminalText texts_[2];
    std::string lastStamps_[2];
    std::optional<Direction> openLine_; // the direction of a text line not yet ended
};

/// "RX" or "TX".
const char* directionName(Direction direction);

} // namespace padlinktool
