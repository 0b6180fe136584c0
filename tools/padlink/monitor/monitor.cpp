// SPDX-License-Identifier: MIT
// padlink monitor DEVICE: shows what arrives (a hex dump with frames checked,
// the text, or only the frames), optionally logs it raw, and sends what the
// user types. When the device goes away it waits for the link to reopen it;
// with --wait it also waits for a device that is not there yet.
// The parts: typed input (inputLines, lineEncoder, waitingLines; keystrokes
// with --keys), the display (monitorView), the wait for the device
// (deviceWatch) and the library's own messages (libraryMessages); here the
// loop that joins them.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/captureFile.h"
#include "common/commands.h"
#include "common/console.h"
#include "monitor/deviceWatch.h"
#include "monitor/inputLines.h"
#include "monitor/keystrokes.h"
#include "monitor/libraryMessages.h"
#include "monitor/lineEncoder.h"
#include "common/link.h"
#include "monitor/monitorView.h"
#include "common/portAccess.h"
#include "monitor/waitingLines.h"
#include "common/printable.h"

namespace padlinktool {
namespace {

constexpr int kPassMs = 100;

// A typed line on its way out; what is left of it waits while the device is away.
struct Outgoing {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    bool shown = false; // its TX line, printed before its first byte goes out
    bool empty() const { return sent >= bytes.size(); }
};

int openLog(const std::string& path)
{
    if (path.empty())
        return -1;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        printError("cannot write the log %s: %s", printable(path).c_str(), std::strerror(errno));
    return fd;
}

// Closes the log; false when it failed (a file system that reports a full
// disk or a lost server only when the file is closed), which is said.
bool closeLog(int fd, const std::string& path)
{
    if (fd < 0 || close(fd) == 0)
        return true;
    printError("cannot write the log %s: %s; its end may be missing", printable(path).c_str(), std::strerror(errno));
    return false;
}

TrafficViewOptions viewOptions(const MonitorOptions& options)
{
    TrafficViewOptions view;
    view.show = options.show;
    view.stamps = stampFormNamed(options.timestamps);
    view.utf8 = localeIsUtf8();
    view.colour = options.colour;
    return view;
}

// The speed the device runs at, as the banner gives it.
struct LineFacts {
    std::string speed = "1000000 baud";
    int dataBits = 8;
};

// What the library told since the last pass, one message per event on
// standard error: a loss is left out (monitor says "device gone" itself,
// from the event that `watch` follows), line settings the device did not
// take become monitor's warning and the banner's speed, the device taken
// elsewhere or left alone monitor's own words; any other warning is passed
// on as the library wrote it.
void relayLibraryMessages(LibraryMessages& library, const std::string& device, LineFacts& line, DeviceWatch* watch)
{
    for (const LibraryReport& report : library.take()) {
        if (!report.event) {
            std::fputs(report.line.c_str(), stderr);
            continue;
        }
        const LinkEvent& event = *report.event;
        if (watch != nullptr)
            watch->note(event);
        if (event.kind == LinkEventKind::lost)
            continue;
        if (const std::optional<std::string> choice = deviceChoiceInMonitorWords(event)) {
            printError("%s", choice->c_str());
            continue;
        }
        if (event.kind == LinkEventKind::settingsNotTaken) {
            line = LineFacts{event.speedKept, event.dataBitsKept};
            printError("warning: %s runs at %s with %d data bits: it cannot take the link's 1000000 baud 8N1, so "
                       "what passes will not read as sent",
                       printable(device).c_str(), event.speedKept.c_str(), event.dataBitsKept);
            continue;
        }
        std::fputs(event.message.c_str(), stderr);
    }
}

enum class Typed { line, none, end };

// The next typed line, encoded into `bytes`; none also when the line was
// refused (reported, and `status` 1).
Typed readTyped(InputLines& input, LineEncoder& encoder, std::vector<uint8_t>& bytes, int& status)
{
    std::string line;
    switch (input.next(line, kPassMs)) {
    case InputLines::Result::end:
        return Typed::end;
    case InputLines::Result::none:
        return Typed::none;
    case InputLines::Result::tooLong:
        printError("line too long (over %zu bytes), not sent", InputLines::kMaxLineBytes);
        status = 1;
        return Typed::none;
    case InputLines::Result::line:
        break;
    }
    bytes.clear();
    if (encoder.encode(line, bytes))
        return bytes.empty() ? Typed::none : Typed::line; // an empty hex line: nothing to send
    status = 1;
    return Typed::none;
}

// Whether standard input ended, waiting up to a pass: for when monitor has
// stopped reading it (WaitingLines full). A pipe whose writers all closed
// says so at once, whatever is left unread in it.
bool inputHungUp()
{
    pollfd ready[2] = {{STDIN_FILENO, 0, 0}, {interruptDescriptor(), POLLIN, 0}};
    return poll(ready, 2, kPassMs) > 0 && (ready[0].revents & (POLLHUP | POLLERR)) != 0;
}

// While the device is away, typed lines wait for it; returns false once the
// input ended.
bool readWhileAway(InputLines& input, LineEncoder& encoder, WaitingLines& waiting, int& status)
{
    if (waiting.full())
        return !inputHungUp();
    std::vector<uint8_t> bytes;
    const Typed typed = readTyped(input, encoder, bytes, status);
    if (typed == Typed::line)
        waiting.push(std::move(bytes));
    return typed != Typed::end;
}

// Says what the end of input left unsent while the device was away.
void reportUnsent(const std::string& device, bool seen, const Outgoing& outgoing, const WaitingLines& waiting)
{
    const size_t lines = waiting.count() + (outgoing.empty() ? 0 : 1);
    const size_t bytes = waiting.bytes() + (outgoing.bytes.size() - std::min(outgoing.sent, outgoing.bytes.size()));
    const std::string shown = printable(device);
    const std::string where = seen ? "while " + shown + " was away" : "before " + shown + " appeared";
    if (lines == 0)
        printError("input ended %s; nothing was waiting to be sent", where.c_str());
    else
        printError("input ended %s: %zu line%s (%zu bytes) not sent%s", where.c_str(), lines, lines == 1 ? "" : "s",
                   bytes, waiting.full() ? ", nor the input after them" : "");
}

// Another process with the port open and no lock (the link's lock would
// have kept it out otherwise: a terminal program, a forgotten `cat`) takes
// some of what arrives and its writes mix with what is typed: said once the
// link has the port.
void warnOfSharers(const std::string& device)
{
    const std::vector<PortHolder> sharers = competingHolders(device);
    if (!sharers.empty())
        printError("warning: %s is also open in %s, which holds no lock: it may read some of what arrives "
                   "before monitor does, and what it writes goes out too",
                   printable(device).c_str(), holdersText(sharers).c_str());
}

void printBanner(Console& console, const MonitorOptions& options, const LineFacts& line)
{
    warnOfSharers(options.device);
    console.print("monitoring %s at %s %dN1; %s\n", printable(options.device).c_str(), line.speed.c_str(), line.dataBits,
                  options.keys       ? "keys go out as typed, Ctrl-] then q quits"
                  : options.hexInput ? "type hex bytes, Ctrl-C or end of input stops"
                                     : "type text, Ctrl-C or end of input stops");
}

// While the device is away: a node that is there but that this user may not
// open would be waited on without a word. Says why once each time. Only its
// permissions are looked at: opening it to see would toggle DTR on a real
// port, which resets many boards.
void noteUnopenable(const std::string& device, bool& noted)
{
    if (noted || access(device.c_str(), F_OK) != 0 || faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return;
    noted = true;
    printError("%s", explainOpenFailure(device, EACCES).c_str());
}

// Something at the path that is no device (a directory, a plain file: a
// root's `echo > /dev/ttyUSB0` with no adapter plugged in) is refused as
// soon as it is there, not waited on in silence.
bool appearedAsNonTerminal(const std::string& device)
{
    struct stat node {};
    if (stat(device.c_str(), &node) != 0 || S_ISCHR(node.st_mode))
        return false;
    printError("%s appeared but is not a terminal device: name a serial port (padlink ports lists them)",
               printable(device).c_str());
    return true;
}

enum class Appearance { absent, opened, stopped, refused };

// While monitor waits for a device that was not there: once a node is there
// that this user may open, padlink checks it as it checks a device present at
// the start (a session's terminal is refused, the line settings are noted)
// and only then starts the link. The link is not started before: its own
// opening would take whatever appears, unchecked.
Appearance startOnceThere(LibraryMessages& library, const std::string& device, const RecvDataHandler& onBytes,
                          bool& unopenableNoted)
{
    if (appearedAsNonTerminal(device))
        return Appearance::refused;
    if (access(device.c_str(), F_OK) != 0)
        return Appearance::absent;
    if (faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        noteUnopenable(device, unopenableNoted); // udev may grant access a moment after the node appears
        return Appearance::absent;
    }
    std::string error;
    if (!startLink(device, onBytes, error, true)) {
        library.take(); // padlink names the reason and the fix itself
        printError("%s", error.c_str());
        return Appearance::refused;
    }
    return linkIsOpen() ? Appearance::opened : Appearance::absent; // absent: it went again meanwhile
}

// With --keys and --wait: waits, with Ctrl-C stopping and nothing echoed,
// until the device appears, then shows the banner. Keys typed meanwhile are
// dropped, as keys typed while a device is away are, and counted in a note.
Appearance waitForDevice(LibraryMessages& library, const MonitorOptions& options, const RecvDataHandler& onBytes,
                         Console& console, LineFacts& line, ReceivedView& view)
{
    bool unopenableNoted = false;
    KeysWhileWaiting keys;
    for (;;) {
        const Appearance appearance = startOnceThere(library, options.device, onBytes, unopenableNoted);
        if (appearance == Appearance::refused)
            return appearance;
        if (appearance == Appearance::opened)
            break;
        if (keys.stoppedWithin(kPassMs))
            return Appearance::stopped;
    }
    keys.stoppedWithin(kPassMs); // the library reports refused settings right after its opening
    relayLibraryMessages(library, options.device, line, nullptr);
    const size_t dropped = keys.dropAll();
    printBanner(console, options, line);
    if (dropped > 0)
        console.print("[%s] %zu byte%s typed while waiting for %s %s not sent\n", timeStamp().c_str(), dropped,
                      dropped == 1 ? "" : "s", printable(options.device).c_str(), dropped == 1 ? "was" : "were");
    view.admit();
    return Appearance::opened;
}

} // namespace

int runMonitor(const MonitorOptions& options)
{
    if (options.keys && !keysCanBeRead())
        return 2;
    const int logFd = openLog(options.logFile);
    if (!options.logFile.empty() && logFd < 0)
        return 2;
    const Moment start = Moment::now();
    CaptureWriter record;
    if (!options.recordFile.empty() && !record.open(options.recordFile, options.device, "padlink monitor", start)) {
        if (logFd >= 0)
            close(logFd);
        return 2;
    }
    Console console;
    LibraryMessages library(sendLibraryMessagesToConsole); // before the link starts its thread
    ReceivedView view(console, viewOptions(options), logFd, options.logFile, record.isOpen() ? &record : nullptr);
    if (options.waitForDevice)
        view.holdUntilAdmitted(); // until what appears is known to be a terminal
    const RecvDataHandler onBytes = [&](const char* data, int length) { view.onBytes(data, length); };
    std::string error;
    if (!startLink(options.device, onBytes, error, options.waitForDevice)) {
        library.take(); // padlink names the reason and the fix itself
        printError("%s", error.c_str());
        if (logFd >= 0)
            close(logFd);
        return 2;
    }
    LineFacts line;
    std::optional<DeviceWatch> watch; // from the device's first opening on
    if (linkIsOpen()) { // padlink's own check found a terminal there
        relayLibraryMessages(library, options.device, line, nullptr);
        printBanner(console, options, line);
        view.admit();
        watch.emplace(console, options.device);
    } else {
        console.print("waiting for %s to appear; %s\n", printable(options.device).c_str(),
                      options.keys ? "Ctrl-C stops" : "Ctrl-C or end of input stops");
    }

    int status = 0;
    bool endedAway = false;
    InputLines input(interruptDescriptor());
    LineEncoder encoder(options);
    WaitingLines waiting;
    Outgoing outgoing;
    bool unopenableNoted = false;
    if (options.keys) {
        const Appearance appearance =
            watch ? Appearance::opened : waitForDevice(library, options, onBytes, console, line, view);
        if (appearance == Appearance::refused)
            status = 2;
        else if (!watch && appearance == Appearance::opened)
            watch.emplace(console, options.device);
        if (watch)
            status = sendKeystrokes(console, *watch, view, options, [&] {
                relayLibraryMessages(library, options.device, line, &*watch);
                view.showHeldAfterPause();
            });
    }
    while (!options.keys && !interrupted()) { // typed lines
        relayLibraryMessages(library, options.device, line, watch ? &*watch : nullptr);
        view.showHeldAfterPause();
        bool open = watch && watch->present();
        unopenableNoted = unopenableNoted && !open;
        if (!watch) {
            const Appearance appearance = startOnceThere(library, options.device, onBytes, unopenableNoted);
            if (appearance == Appearance::refused) {
                status = 2;
                endedAway = true; // nothing was sent: no replies to wait for
                break;
            }
            open = appearance == Appearance::opened;
        }
        if (!open) {
            if (watch)
                noteUnopenable(options.device, unopenableNoted);
            if (!readWhileAway(input, encoder, waiting, status)) {
                reportUnsent(options.device, watch.has_value(), outgoing, waiting);
                status = 1;
                endedAway = true;
                break;
            }
            continue;
        }
        if (!watch) { // it appeared: the library reports refused settings right after its opening
            interruptedWithin(kPassMs);
            relayLibraryMessages(library, options.device, line, nullptr);
            printBanner(console, options, line);
            view.admit();
            watch.emplace(console, options.device);
        }
        if (outgoing.empty()) {
            outgoing = Outgoing{};
            if (!waiting.empty()) {
                outgoing.bytes = waiting.pop();
            } else {
                const Typed typed = readTyped(input, encoder, outgoing.bytes, status);
                if (typed == Typed::end)
                    break;
                if (typed == Typed::none) {
                    outgoing.bytes.clear();
                    continue;
                }
            }
        }
        if (!outgoing.shown) { // before the bytes go: a reply can be shown as soon as they went out
            view.showSent(outgoing.bytes);
            outgoing.shown = true;
        }
        size_t done = 0;
        const SendOutcome outcome =
            sendEvery(outgoing.bytes.data() + outgoing.sent, outgoing.bytes.size() - outgoing.sent, done);
        outgoing.sent += done;
        if (outcome == SendOutcome::deviceGone) {
            interruptedWithin(kPassMs); // the rest goes when it is back
            continue;
        }
        if (outcome == SendOutcome::failed) {
            printError("sending to %s failed (%zu of %zu bytes went out): %s", printable(options.device).c_str(), outgoing.sent,
                       outgoing.bytes.size(), errno == EAGAIN ? "the line stayed blocked" : std::strerror(errno));
            status = 1;
        }
        outgoing = Outgoing{};
    }
    if (!endedAway)
        interruptedWithin(static_cast<int>(std::ceil(options.replyWaitSeconds * 1000))); // late replies
    stopLink(!options.noReset);
    relayLibraryMessages(library, options.device, line, watch ? &*watch : nullptr);
    view.finish();
    if (!closeLog(logFd, options.logFile) || view.logFailed() || !record.close())
        status = std::max(status, 1);
    console.print("%smonitor stopped\n", options.show == "text" ? "\n" : "");
    return status;
}

} // namespace padlinktool
