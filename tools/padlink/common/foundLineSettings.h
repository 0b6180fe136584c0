// SPDX-License-Identifier: MIT
#pragma once
// The line settings a device had when padlink found it (speed, character
// size, echo, line editing, output processing), put back when padlink lets
// go of it, as terminal programs do: the next program on the port finds it
// as it was, not at the link's 1,000,000 baud raw.

#include <termios.h>

namespace padlinktool {

class FoundLineSettings {
public:
    FoundLineSettings() = default;
    ~FoundLineSettings() { release(false); }
    FoundLineSettings(const FoundLineSettings&) = delete;
    FoundLineSettings& operator=(const FoundLineSettings&) = delete;

    /// Reads the settings of the terminal on `fd`, before anything changed
    /// them; false when they cannot be read.
    bool read(int fd);
    /// Keeps `fd` (taking it over) open until release(): its close, the last
    /// one, drops DTR when the device's own settings say so, after they are
    /// back.
    void keep(int fd);
    /// Puts the settings back when `restore` (unless the device was lost
    /// meanwhile: the descriptor then refers to a device that is gone), and
    /// closes the descriptor.
    void release(bool restore);

private:
    int fd_ = -1;
    bool read_ = false;
    termios found_{};
};

} // namespace padlinktool
