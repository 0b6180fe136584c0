// SPDX-License-Identifier: MIT
#pragma once
// A terminal in raw mode for as long as the object lives: every key reaches
// the program as the bytes the terminal sends for it (Ctrl-C as 0x03, Ctrl-S
// and Ctrl-Q too, arrows as their escape sequences), nothing is echoed and no
// key raises a signal. Output keeps its processing, so a line end still starts
// a new line. The settings found are put back by the destructor: on the way
// out of every path that unwinds, a stop signal included (padlink takes those
// in its loop, never in a handler).

#include <termios.h>

namespace padlinktool {

class RawTerminal {
public:
    /// Puts the terminal on `fd` in raw mode; on failure active() is false
    /// and errno tells why (ENOTTY: not a terminal). With `keepSignalKeys`,
    /// Ctrl-C and the other signal keys still raise their signals.
    explicit RawTerminal(int fd, bool keepSignalKeys = false);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    bool active() const { return active_; }
    /// Puts the terminal in raw mode again, when this process is in its
    /// foreground: after a stop and `fg` the shell has put back its own
    /// settings (the terminal would echo, Enter would send LF, Ctrl-C kill).
    void reapply() const;

private:
    const int fd_;
    termios saved_{};
    termios raw_{};
    bool active_ = false;
};

} // namespace padlinktool
