// SPDX-License-Identifier: MIT
// A minimal host of libpadLink, built outside the project like any user's
// program:   g++ host.cpp -lpadLink
// It plays both sides: a pseudo-terminal's far end stands in for the
// peripheral. Prints "host ok" and exits 0 when bytes went both ways.
#include <padLink/padLinkDriver.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main()
{
    int peer = -1, line = -1;
    char path[256] = {};
    if (openpty(&peer, &line, path, nullptr, nullptr) != 0)
        return 2;
    fcntl(peer, F_SETFL, O_NONBLOCK);

    std::atomic<bool> gotPing{false};
    setSerialName(path);
    registerRecDataCallback([&](const char* data, int length) {
        if (std::string(data, static_cast<size_t>(length)).find("ping") != std::string::npos)
            gotPing = true;
    });
    startPadLink();

    if (write(peer, "ping", 4) != 4)
        return 3;
    for (int i = 0; i < 20000 && !gotPing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int sent = sendData("pong", 4);

    char reply[8] = {};
    ssize_t got = 0;
    for (int i = 0; i < 20000 && got < 4; ++i) {
        const ssize_t n = read(peer, reply + got, sizeof reply - 1 - static_cast<size_t>(got));
        if (n > 0)
            got += n;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopPadLink();
    unrigsterRecDataCallback(0);
    std::printf("\n");

    const bool ok = gotPing && sent == 4 && std::strcmp(reply, "pong") == 0 && getDriverType() == 2;
    std::printf(ok ? "host ok\n" : "host failed\n");
    return ok ? 0 : 1;
}
