// SPDX-License-Identifier: MIT
// A host that turned stdio synchronisation off for speed and sends from
// several threads at once:
//
//   syncOffSenders DEVICE THREADS SENDS
//
// Each of THREADS threads sends one byte SENDS times; the library prints
// "send data" for each. The host stops the link and returns.
#include <padLink/padLinkDriver.h>

#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    std::ios_base::sync_with_stdio(false);
    const int threads = std::atoi(argv[2]);
    const int sends = std::atoi(argv[3]);
    setSerialName(argv[1]);
    startPadLink();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([sends] {
            for (int i = 0; i < sends; ++i)
                sendData("s", 1);
        });
    for (std::thread& sender : senders)
        sender.join();
    stopPadLink();
    return 0;
}
