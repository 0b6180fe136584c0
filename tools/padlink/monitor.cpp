// SPDX-License-Identifier: MIT
// padlink monitor DEVICE: shows what arrives (a hex dump with frames checked,
// the text, or only the frames), optionally logs it raw, and sends what the
// user types. When the device goes away it waits for the link to reopen it.
// The parts: typed input (inputLines, lineEncoder), the display
// (monitorView) and the wait for the device (deviceWatch); here the loop that
// joins them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "commands.h"
#include "console.h"
#include "deviceWatch.h"
#include "inputLines.h"
#include "lineEncoder.h"
#include "link.h"
#include "monitorView.h"
#include "printable.h"

namespace padlinktool {
namespace {

// A typed line on its way out; what is left of it waits while the device is away.
struct Outgoing {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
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

} // namespace

int runMonitor(const MonitorOptions& options)
{
    const int logFd = openLog(options.logFile);
    if (!options.logFile.empty() && logFd < 0)
        return 2;
    Console console;
    ReceivedView view(console, options.show, logFd);
    std::string error;
    if (!startLink(options.device, [&](const char* data, int length) { view.onBytes(data, length); }, error)) {
        printError("%s", error.c_str());
        if (logFd >= 0)
            close(logFd);
        return 2;
    }
    console.print("monitoring %s at 1000000 baud 8N1; type %s, Ctrl-C or end of input stops\n",
                  printable(options.device).c_str(), options.hexInput ? "hex bytes" : "text");

    int status = 0;
    InputLines input(interruptDescriptor());
    LineEncoder encoder(options);
    DeviceWatch watch(console, options.device);
    Outgoing outgoing;
    constexpr int kPassMs = 100;
    while (!interrupted()) {
        if (!watch.present()) {
            interruptedWithin(kPassMs);
            continue;
        }
        if (outgoing.empty()) {
            std::string line;
            const InputLines::Result got = input.next(line, kPassMs);
            if (got == InputLines::Result::end)
                break;
            if (got == InputLines::Result::none)
                continue;
            if (got == InputLines::Result::tooLong) {
                printError("line too long (over %zu bytes), not sent", InputLines::kMaxLineBytes);
                status = 1;
                continue;
            }
            if (!encoder.encode(line, outgoing.bytes)) {
                status = 1;
                continue;
            }
            outgoing.sent = 0;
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
        } else {
            showSent(console, options.show, outgoing.bytes);
        }
        outgoing = Outgoing{};
    }
    interruptedWithin(static_cast<int>(std::ceil(options.replyWaitSeconds * 1000))); // late replies
    stopLink();
    if (logFd >= 0)
        close(logFd);
    console.print("%smonitor stopped\n", options.show == "text" ? "\n" : "");
    return status;
}

} // namespace padlinktool
