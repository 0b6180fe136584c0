// SPDX-License-Identifier: MIT
#pragma once
// padlink monitor --keys: each key goes to the device as it is typed, with
// the terminal in raw mode. Ctrl-C, Tab, Esc and arrows all reach the device,
// so leaving takes an escape key: Ctrl-] then q quits, Ctrl-] twice sends one
// Ctrl-]. With no local line, what arrives is shown at once.

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

#include "common/commands.h"
#include "common/console.h"
#include "monitor/deviceWatch.h"
#include "monitor/monitorView.h"
#include "monitor/rawTerminal.h"

namespace padlinktool {

/// Ctrl-], the escape key.
constexpr char kEscapeKey = 0x1d;

/// Splits typed bytes into what goes to the device and the escape's command.
/// Remembers an escape key typed last, for a command that comes in the next read.
class KeyEscape {
public:
    /// Appends to `out` what `typed` sends; true once Ctrl-] q was typed
    /// (`out` then holds what was typed before it).
    bool feed(const std::string& typed, std::string& out);

private:
    bool escaped_ = false;
};

/// Whether standard input is a terminal to read keys from; says why not on
/// standard error when it is not.
bool keysCanBeRead();

/// SIGCONT, taken while keys are read: the reader then puts the terminal back
/// in raw mode. Its default action (none, besides continuing) is kept after.
class ContinueWatch {
public:
    ContinueWatch();
    ~ContinueWatch();
    ContinueWatch(const ContinueWatch&) = delete;
    ContinueWatch& operator=(const ContinueWatch&) = delete;

private:
    struct sigaction previous_ {};
};

/// While monitor --keys --wait waits for its device: the terminal neither
/// echoes nor edits lines (keys typed then would otherwise show and pile up
/// unsent), Ctrl-C still stops. The keys typed meanwhile are counted and
/// dropped: sent to a device that just appeared they would surprise it.
class KeysWhileWaiting {
public:
    KeysWhileWaiting() : terminal_(STDIN_FILENO, true) {}
    /// Whether a stop came within `waitMs`; reads and counts keys meanwhile.
    bool stoppedWithin(int waitMs);
    /// The keys typed so far, those still unread included, which it drops.
    size_t dropAll();

private:
    RawTerminal terminal_;
    ContinueWatch continueWatch_; // its no-echo setting comes back after a stop and `fg`
    size_t dropped_ = 0;
};

/// Sends keys as they are typed until Ctrl-] q, a stop signal or the
/// terminal's end. Keys typed while the device is away are dropped, with a
/// note: the escape must work then too. Returns 0, or 1 when a key could not
/// be sent, or 2 when the terminal would not go raw. `eachPass` runs between
/// reads (monitor shows the library's messages there, as they come); `view`
/// shows and records each key as it goes.
int sendKeystrokes(Console& console, DeviceWatch& watch, ReceivedView& view, const MonitorOptions& options,
                   const std::function<void()>& eachPass);

} // namespace padlinktool
