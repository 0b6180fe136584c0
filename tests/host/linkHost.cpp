// SPDX-License-Identifier: MIT
// A host of libpadLink in a process of its own, for tests that need one: a
// daemon that closed its standard streams, or a second host beside a first.
//
//   linkHost DEVICE [--close-fds DIGITS] [--send TEXT] [--received FILE]
//
// Closes the standard descriptors named by DIGITS ("1", "012"), starts the
// link on DEVICE, sends TEXT once if asked (exit status 3 when the
// send fails), appends every received byte to FILE, and runs until SIGTERM or
// SIGINT. It then returns from main with the link still running, as many
// hosts do: the library stops it on the way out.
#include <padLink/padLinkDriver.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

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
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--close-fds" && i + 1 < argc)
            fdsToClose = argv[++i];
        else if (option == "--send" && i + 1 < argc)
            toSend = argv[++i];
        else if (option == "--received" && i + 1 < argc)
            receivedPath = argv[++i];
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
    stopSignals.arrived(-1);
    return 0;
}
