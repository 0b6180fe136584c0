// SPDX-License-Identifier: MIT
// A host that reads and writes the link's exported state, built outside the
// project as users build theirs:   g++ stateHost.cpp -lpadLink -lutil
// That makes a position-independent executable without -fPIC, which holds a
// copy of every library object it names (a copy relocation); the library
// must then use that copy too, whatever name the host reached it by.
//
// Built twice: with the kit's header, and with -DWITHOUT_KIT_HEADER, where it
// declares what it uses itself, with plain C++ linkage, as a host written
// from the interface's description does. The path's C++ name then carries the
// string type's tag (_Z12m_serialNameB5cxx11), an alias of the header's.
//
// Prints "state host ok" and exits 0 when every check held; each failed
// check is named on standard error.
#ifdef WITHOUT_KIT_HEADER
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class SerialPort;
extern "C" {
void setSerialName(const std::string& name);
void startPadLink();
void stopPadLink();
int sendData(const void* data, int length);
int registerRecDataCallback(const std::function<void(const char*, int)>& handler);
}
extern std::string m_serialName;
extern std::shared_ptr<SerialPort> m_ttyPortPtr;
extern std::thread* m_serialReadThread;
extern std::function<void(const char*, int)> m_recvDataCallback;
extern std::atomic<bool> m_loop;
#else
#include <padLink/padLinkDriver.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void check(bool held, const char* what)
{
    if (!held) {
        std::fprintf(stderr, "state host: %s\n", what);
        ++failures;
    }
}

// What the far side of the pseudo-terminal receives, waiting up to 20 s.
std::string receivedBy(int peer, size_t count)
{
    std::string got;
    pollfd ready{peer, POLLIN, 0};
    char chunk[64];
    while (got.size() < count && poll(&ready, 1, 20000) == 1) {
        const ssize_t n = read(peer, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

int main()
{
    check(m_serialName == "/dev/ttyUSB0", "the path does not read /dev/ttyUSB0 at load");
    setSerialName("/dev/padlink/renamed");
    check(m_serialName == "/dev/padlink/renamed", "setSerialName's path is not what the host reads");

    int peer = -1, line = -1;
    char path[256] = {};
    if (openpty(&peer, &line, path, nullptr, nullptr) != 0)
        return 2;
    m_serialName = path; // written by the host: the link must open this one
    registerRecDataCallback([](const char*, int) {});
    check(static_cast<bool>(m_recvDataCallback), "the registered callback is not in the host's slot");
    startPadLink();
    check(m_ttyPortPtr != nullptr, "the host sees no port after startPadLink");
    check(m_loop.load(), "the host's run flag is not set after startPadLink");
    check(m_serialReadThread != nullptr, "the host sees no reader thread after startPadLink");
    check(sendData("ping", 4) == 4, "sendData on the path the host wrote failed");
    check(receivedBy(peer, 4) == "ping", "the far side of the path the host wrote received nothing");
    stopPadLink();
    check(!m_loop.load() && m_serialReadThread == nullptr, "the host still sees a running link after stopPadLink");

    std::printf(failures == 0 ? "\nstate host ok\n" : "\nstate host failed\n");
    return failures == 0 ? 0 : 1;
}
