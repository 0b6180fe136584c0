// SPDX-License-Identifier: MIT
// A host that ends without stopping the link: returning from main must stop
// and join the reader before the library's state goes away. A stop signal
// ends its wait early; it leaves the same way.
#include <padLink/padLinkDriver.h>

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "stopSignals.h"

int main()
{
    padlinkkit::StopSignals stopSignals; // before the link's reader thread starts
    int peer = -1, line = -1;
    char path[256] = {};
    if (openpty(&peer, &line, path, nullptr, nullptr) != 0)
        return 2;
    static std::atomic<int> received{0};
    setSerialName(path);
    registerRecDataCallback([](const char*, int length) { received += length; });
    startPadLink();
    if (write(peer, "data", 4) != 4)
        return 3;
    for (int i = 0; i < 20000 && received < 4; ++i)
        if (stopSignals.arrived(1)) // 1 ms for the bytes, or a stop signal
            break;
    std::printf("received %d, leaving with the link running\n", received.load());
    return received == 4 ? 0 : 1; // no stopPadLink
}
