// SPDX-License-Identifier: MIT
// A host of libpadLink in a process of its own, for tests that need one: a
// daemon that closed its standard streams, or a second host beside a first.
//
//   linkHost DEVICE [--close-fds DIGITS] [--send TEXT] [--received FILE]
//                   [--frame-every MS PAYLOAD]
//
// Closes the standard descriptors named by DIGITS ("1", "012"), starts the
// link on DEVICE, sends TEXT once if asked (exit status 3 when the
// send fails), appends every received byte to FILE, and runs until SIGTERM or
// SIGINT; with --frame-every it sends a frame carrying PAYLOAD every MS
// milliseconds meanwhile, as a host that polls its device does (a send
// refused while the device is away is tried again at the next turn). It then
// returns from main with the link still running, as many hosts do: the
// library stops it on the way out.
#include <padLink/padLinkDriver.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame.h"
#include "stopSignals.h"

namespace {

int receivedFile = -1;

void appendReceived(const char* data, int length)
{
    if (receivedFile >= 0 && write(receivedFile, data, static_cast<size_t>(length)) != length)
        _exit(4);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string toSend;
    const char* receivedPath = nullptr;
    std::string fdsToClose;
    int frameEveryMs = 0;
    std::string framePayload;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--close-fds" && i + 1 < argc)
            fdsToClose = argv[++i];
        else if (option == "--send" && i + 1 < argc)
            toSend = argv[++i];
        else if (option == "--received" && i + 1 < argc)
            receivedPath = argv[++i];
        else if (option == "--frame-every" && i + 2 < argc && std::atoi(argv[i + 1]) > 0) {
            frameEveryMs = std::atoi(argv[++i]);
            framePayload = argv[++i];
        }
        else
            return 2;
    }
    // Blocked before the link's reader thread starts (it inherits the mask),
    // and taken below: no handler runs.
    padlinkkit::StopSignals stopSignals;
    if (receivedPath != nullptr &&
        (receivedFile = open(receivedPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
        return 2;
    for (const char fd : fdsToClose)
        if (fd < '0' || fd > '2' || close(fd - '0') != 0)
            return 2;

    setSerialName(argv[1]);
    registerRecDataCallback(appendReceived);
    startPadLink();
    if (!toSend.empty() && sendData(toSend.data(), static_cast<int>(toSend.size())) != static_cast<int>(toSend.size()))
        return 3;
    uint32_t sequence = 0;
    while (!stopSignals.arrived(frameEveryMs > 0 ? frameEveryMs : -1)) {
        std::vector<uint8_t> frame;
        padlinkkit::appendFrame(frame, sequence, reinterpret_cast<const uint8_t*>(framePayload.data()),
                                framePayload.size());
        if (sendData(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size())) > 0)
            ++sequence;
    }
    return 0;
}
