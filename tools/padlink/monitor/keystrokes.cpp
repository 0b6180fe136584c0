// SPDX-License-Identifier: MIT
#include "monitor/keystrokes.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/link.h"
#include "monitor/monitorView.h"
#include "common/printable.h"
#include "monitor/rawTerminal.h"

namespace padlinktool {
namespace {

// Set when the process was continued (SIGCONT: `fg` after a stop).
std::atomic<bool> continued{false};

void noteContinued(int)
{
    continued = true;
}

enum class Typed { keys, none, end };

// The keys typed within `waitMs`; none when none came or a stop signal
// waits, end when the terminal is gone.
Typed readKeys(std::string& keys, int waitMs)
{
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptDescriptor(), POLLIN, 0}};
    if (poll(ready, 2, waitMs) <= 0 || ready[0].revents == 0)
        return Typed::none;
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
        keys.assign(chunk, static_cast<size_t>(n));
        return Typed::keys;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN) ? Typed::none : Typed::end; // 0: hung up
}

// Sends `keys`; false when the device would not take them.
bool sendKeys(Console& console, ReceivedView& view, const MonitorOptions& options, const std::string& keys)
{
    const std::vector<uint8_t> bytes(keys.begin(), keys.end());
    view.showSent(bytes); // before they go: the device's reply comes after them
    size_t done = 0;
    const SendOutcome outcome = sendEvery(bytes.data(), bytes.size(), done);
    if (outcome == SendOutcome::failed) {
        printError("sending to %s failed (%zu of %zu bytes went out): %s", printable(options.device).c_str(), done, bytes.size(),
                   errno == EAGAIN ? "the line stayed blocked" : std::strerror(errno));
        return false;
    }
    if (outcome == SendOutcome::deviceGone && done < bytes.size())
        console.print("[%s] device away: %zu of %zu bytes not sent\n", timeStamp().c_str(), bytes.size() - done,
                      bytes.size());
    return true; // keys for a device that just went away are dropped, as while it is away
}

} // namespace

ContinueWatch::ContinueWatch()
{
    struct sigaction action {};
    action.sa_handler = noteContinued;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &action, &previous_);
}

ContinueWatch::~ContinueWatch()
{
    sigaction(SIGCONT, &previous_, nullptr);
}

bool KeysWhileWaiting::stoppedWithin(int waitMs)
{
    if (continued.exchange(false))
        terminal_.reapply(); // after `fg`: the shell put its own settings back
    std::string keys;
    if (readKeys(keys, waitMs) == Typed::keys)
        dropped_ += keys.size();
    return interrupted();
}

size_t KeysWhileWaiting::dropAll()
{
    int unread = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &unread) == 0 && unread > 0)
        dropped_ += static_cast<size_t>(unread);
    tcflush(STDIN_FILENO, TCIFLUSH);
    const size_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}

bool KeyEscape::feed(const std::string& typed, std::string& out)
{
    for (const char key : typed) {
        if (!escaped_ && key == kEscapeKey) {
            escaped_ = true;
            continue;
        }
        if (escaped_ && (key == 'q' || key == 'Q'))
            return true;
        if (escaped_ && key != kEscapeKey)
            out += kEscapeKey; // not a command: both keys go out as typed
        escaped_ = false;
        out += key;
    }
    return false;
}

bool keysCanBeRead()
{
    if (isatty(STDIN_FILENO))
        return true;
    printError("--keys sends keys as they are typed and needs a terminal on standard input; "
               "to send lines from a pipe or a file, leave --keys out");
    return false;
}

int sendKeystrokes(Console& console, DeviceWatch& watch, ReceivedView& view, const MonitorOptions& options,
                   const std::function<void()>& eachPass)
{
    const RawTerminal terminal(STDIN_FILENO);
    if (!terminal.active()) {
        printError("cannot put the terminal in raw mode for --keys: %s", std::strerror(errno));
        return 2;
    }
    const ContinueWatch continueWatch;
    constexpr int kPassMs = 100;
    KeyEscape escape;
    bool droppedNoted = false; // once per time the device is away
    int status = 0;
    while (!interrupted()) {
        if (continued.exchange(false))
            terminal.reapply();
        eachPass();
        const bool present = watch.present();
        droppedNoted = droppedNoted && !present;
        std::string typed, keys;
        const Typed got = readKeys(typed, kPassMs);
        if (got == Typed::end)
            break;
        const bool quit = escape.feed(typed, keys);
        if (!keys.empty() && !present && !droppedNoted) {
            console.print("[%s] device away: keys typed now are not sent\n", timeStamp().c_str());
            droppedNoted = true;
        } else if (!keys.empty() && present && !sendKeys(console, view, options, keys)) {
            status = 1;
        }
        if (quit)
            break;
    }
    return status;
}

} // namespace padlinktool
