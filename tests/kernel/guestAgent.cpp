// SPDX-License-Identifier: MIT
// The rig's guest agent: a host of the link inside the emulated machine,
// driven by the test outside it through the console, one command a line.
// Every answer is one line beginning with "@@ "; the library's own messages
// reach the console as they are, except the "send data" line of every send.
//
// Commands:
//   name PATH          setSerialName(PATH)
//   start | stop | restart
//   send-bytes         sends the 256 byte values once
//   expect-bytes       waits for the 256 byte values in order, then parses
//                      what follows as frames afresh
//   stream-out SECONDS numbered frames at the line rate to the peripheral
//   rx | rx-reset      frames received since the last reset: good ones in
//                      sequence, gaps, corrupt, and foreign (another fill)
//   ticks on | off     sends one byte ('T') every 20 ms, also while the
//                      device is away, as a host that keeps talking does
//   run COMMAND...     runs a shell command, its output on the console
//   events on          prints each link event as "link event: KIND PATH: DETAIL"
//   hold PATH | release  another program (a child) keeps PATH locked (flock), or lets go
//   quit
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frameTraffic.h"
#include "padLink/padLinkDriver.h"
#include "stdoutAside.h"

namespace {

using Clock = std::chrono::steady_clock;

FILE* console = stdout; // replaced by a copy of the console before stdout is moved

void answer(const std::string& text)
{
    std::fprintf(console, "@@ %s\n", text.c_str());
    std::fflush(console);
}

// Length of the longest end of `text` that begins `line` without being all of it.
size_t heldBack(const std::string& text, const std::string& line)
{
    for (size_t length = std::min(text.size(), line.size() - 1); length > 0; --length)
        if (text.compare(text.size() - length, length, line, 0, length) == 0)
            return length;
    return 0;
}

// Passes the library's standard output on to the console, without the
// "send data" line that every send prints.
void forwardLibraryOutput(int pipeFd)
{
    static const std::string kSendLine = "send data\n";
    std::string pending;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFd, chunk, sizeof chunk)) > 0) {
        pending.append(chunk, static_cast<size_t>(n));
        std::string shown;
        for (size_t at; (at = pending.find(kSendLine)) != std::string::npos;) {
            shown += pending.substr(0, at);
            pending.erase(0, at + kSendLine.size());
        }
        const size_t keep = heldBack(pending, kSendLine);
        shown += pending.substr(0, pending.size() - keep);
        pending.erase(0, pending.size() - keep);
        std::fwrite(shown.data(), 1, shown.size(), console);
        std::fflush(console);
    }
}

// Standard output into a pipe that forwardLibraryOutput empties; the agent's
// answers go to the console itself.
std::unique_ptr<padlinkkit::StdoutAside> moveLibraryOutputAside()
{
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    auto aside = std::make_unique<padlinkkit::StdoutAside>(fds[1]);
    close(fds[1]);
    console = aside->original();
    std::thread(forwardLibraryOutput, fds[0]).detach();
    return aside;
}

rigtraffic::FrameReceiver receiver(rigtraffic::kPeripheralFill);

// Sends every byte, waiting while the adapter's queue is full.
bool sendAll(const uint8_t* data, size_t size)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (size > 0 && Clock::now() < deadline) {
        const int sent = sendData(data, static_cast<int>(size));
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EAGAIN) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    return size == 0;
}

void sendAllByteValues()
{
    const std::vector<uint8_t> bytes = rigtraffic::allByteValues();
    answer(sendAll(bytes.data(), bytes.size()) ? "sent 256" : "send failed");
}

// Numbered frames paced at the line rate for `seconds`.
void streamOut(double seconds)
{
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    uint32_t sequence = 0;
    answer(rigtraffic::streamFrames(
        rigtraffic::kHostFill, sequence, [&] { return Clock::now() < end; }, sendAll));
}

// A host that keeps talking: one byte every 20 ms until turned off. Sends
// that fail (the device away) are counted, not retried.
class Ticks {
public:
    void on()
    {
        if (ticking_.exchange(true))
            return;
        thread_ = std::thread([this] {
            while (ticking_) {
                (sendData("T", 1) == 1 ? sent_ : refused_)++;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    std::string off()
    {
        ticking_ = false;
        if (thread_.joinable())
            thread_.join();
        return "ticks off, " + std::to_string(sent_) + " sent, " + std::to_string(refused_) + " refused";
    }

private:
    std::atomic<bool> ticking_{false};
    std::atomic<long> sent_{0}, refused_{0};
    std::thread thread_;
};

Ticks ticks;

const char* kindName(LinkEventKind kind)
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

std::mutex consoleMutex;

void followEvents()
{
    registerLinkEventCallback([](const LinkEvent& event) {
        std::lock_guard<std::mutex> lock(consoleMutex);
        std::fprintf(console, "link event: %s %s: %s\n", kindName(event.kind), event.path.c_str(), event.detail.c_str());
        std::fflush(console);
    });
    answer("events on");
}

// Another program holding the port: a child that locks it and waits.
pid_t holder = -1;

void hold(const std::string& path)
{
    int ready[2];
    if (pipe(ready) != 0) {
        answer("cannot hold");
        return;
    }
    holder = fork();
    if (holder == 0) {
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        const char result = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (write(ready[1], &result, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char result = 'n';
    const bool told = read(ready[0], &result, 1) == 1;
    close(ready[0]);
    answer(told && result == 'y' ? "holding " + path : "cannot hold " + path);
}

void release()
{
    if (holder > 0) {
        kill(holder, SIGTERM);
        waitpid(holder, nullptr, 0);
    }
    holder = -1;
    answer("released");
}

void startLink()
{
    registerRecDataCallback([](const char* data, int length) {
        receiver.onBytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    });
    startPadLink();
    answer("started");
}

void stopLink()
{
    stopPadLink();
    answer("stopped");
}

bool handle(const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "name") {
        setSerialName(rest);
        answer("named " + rest);
    } else if (command == "start") {
        startLink();
    } else if (command == "stop") {
        stopLink();
    } else if (command == "restart") {
        stopPadLink();
        startLink();
    } else if (command == "send-bytes") {
        sendAllByteValues();
    } else if (command == "expect-bytes") {
        answer(receiver.expectAllByteValues());
    } else if (command == "stream-out") {
        streamOut(std::atof(rest.c_str()));
    } else if (command == "ticks" && rest == "on") {
        ticks.on();
        answer("ticks on");
    } else if (command == "ticks" && rest == "off") {
        answer(ticks.off());
    } else if (command == "rx") {
        answer(receiver.report());
    } else if (command == "rx-reset") {
        receiver.reset();
        answer("rx reset");
    } else if (command == "run") {
        std::fflush(console);
        // Standard error is still the console; standard output is the library's pipe.
        const std::string shell = "(" + rest + ") 1>&2";
        answer("ran " + std::to_string(std::system(shell.c_str())));
    } else if (command == "events" && rest == "on") {
        followEvents();
    } else if (command == "hold") {
        hold(rest);
    } else if (command == "release") {
        release();
    } else if (command == "quit") {
        ticks.off();
        stopPadLink();
        answer("bye");
        return false;
    } else if (!command.empty()) {
        answer("unknown command " + command);
    }
    return true;
}

} // namespace

int main()
{
    const auto aside = moveLibraryOutputAside();
    answer("ready");
    std::string line;
    while (std::getline(std::cin, line) && handle(line)) {
    }
    ticks.off();
    stopPadLink();
    return 0;
}
