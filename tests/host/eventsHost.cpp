// SPDX-License-Identifier: MIT
// A host that learns what the link does through its interface, built outside
// the project like any user's program:   g++ eventsHost.cpp -lpadLink
//
//   eventsHost standardOutput|standardError|none|function
//
// It plays the device too: a pseudo-terminal behind a symbolic link in a
// scratch folder. Through start, sends, a loss (the far side closes and the
// link goes), a return (another pseudo-terminal at the path, which the host
// takes with setSerialName once the link says it waits for its own) and stop,
// it checks the events, padLinkIsOpen and the version, and prints its own
// lines, each beginning "host: ", on standard output; the library's messages
// go where the argument says ("function": to a function of the host's, which
// checks their levels and prints nothing). Exits 0 when all held.
#include <padLink/padLinkDriver.h>

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex mutex;
std::condition_variable changed;
std::vector<LinkEvent> events;
std::map<std::string, LinkMessageLevel> levels; // message text to its level, with "function"
int failures = 0;

void check(bool held, const std::string& what)
{
    if (!held) {
        std::printf("host: FAILED %s\n", what.c_str());
        ++failures;
    }
}

// Waits (generously) until `count` events came.
bool awaitEvents(size_t count)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
}

const char* nameOf(LinkEventKind kind)
{
    switch (kind) {
    case LinkEventKind::opened: return "opened";
    case LinkEventKind::lost: return "lost";
    case LinkEventKind::waiting: return "waiting";
    case LinkEventKind::settingsNotTaken: return "settingsNotTaken";
    case LinkEventKind::stopped: return "stopped";
    }
    return "?";
}

struct Device {
    int peer = -1;
    int line = -1;
    std::string path;
};

Device plugIn(const std::string& at)
{
    Device device;
    char path[256] = {};
    if (openpty(&device.peer, &device.line, path, nullptr, nullptr) != 0)
        std::exit(2);
    device.path = path;
    const std::string staged = at + ".new";
    if (symlink(path, staged.c_str()) != 0 || rename(staged.c_str(), at.c_str()) != 0)
        std::exit(2);
    return device;
}

void pullOut(Device& device, const std::string& at)
{
    close(device.line);
    close(device.peer);
    unlink(at.c_str());
}

void chooseMessages(const std::string& place)
{
    if (place == "standardError")
        setLinkMessages(LinkMessages::standardError);
    else if (place == "none")
        setLinkMessages(LinkMessages::none);
    else if (place == "function")
        setLinkMessages([](LinkMessageLevel level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            levels[text.substr(0, text.find(" /"))] = level; // the lost line without its path
        });
}

} // namespace

int main(int argc, char** argv)
{
    const std::string place = argc > 1 ? argv[1] : "standardOutput";
    chooseMessages(place);
    char folder[] = "/tmp/eventsHost-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 2;
    const std::string at = std::string(folder) + "/device";

    const std::string version = std::to_string(PADLINK_VERSION_MAJOR) + "." + std::to_string(PADLINK_VERSION_MINOR) +
                                "." + std::to_string(PADLINK_VERSION_PATCH);
    check(version == padLinkVersion(), "version " + version + " vs " + padLinkVersion());
    std::printf("host: library %s\n", padLinkVersion());

    registerLinkEventCallback([](const LinkEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    });
    Device device = plugIn(at);
    setSerialName(at);
    check(!padLinkIsOpen(), "closed before the start");
    startPadLink();
    check(padLinkIsOpen(), "open after the start");
    check(awaitEvents(1), "opened");
    for (int i = 0; i < 3; ++i)
        check(sendData("ping", 4) == 4, "send");
    std::printf("host: sent three\n");

    pullOut(device, at);
    check(awaitEvents(3), "lost and waiting");
    check(!padLinkIsOpen(), "closed after the loss");
    std::printf("host: device gone\n");
    Device other = plugIn(at); // another device at the path: the link waits for its own...
    check(awaitEvents(4), "waiting for its own");
    setSerialName(at); // ...until the host takes this one
    check(awaitEvents(5), "opened again");
    check(padLinkIsOpen(), "open after the return");
    check(sendData("ping", 4) == 4, "send after the return");
    std::printf("host: device back\n");
    stopPadLink();
    check(awaitEvents(6), "stopped");
    unregisterLinkEventCallback();
    pullOut(other, at);
    rmdir(folder);

    std::lock_guard<std::mutex> lock(mutex);
    std::string kinds;
    for (const LinkEvent& event : events)
        kinds += std::string(kinds.empty() ? "" : " ") + nameOf(event.kind);
    std::printf("host: events %s\n", kinds.c_str());
    check(kinds == "opened lost waiting waiting opened stopped", "the events in order");
    if (place == "function") {
        check(levels.count("send data\n") == 1 && levels["send data\n"] == LinkMessageLevel::trace, "send data: trace");
        check(levels.count("open port ok\n") == 1 && levels["open port ok\n"] == LinkMessageLevel::info, "open port ok: info");
        check(levels.count("padLink: lost") == 1 && levels["padLink: lost"] == LinkMessageLevel::warning, "lost: warning");
    }
    std::printf("host: %s\n", failures == 0 ? "ok" : "failed");
    return failures == 0 ? 0 : 1;
}
