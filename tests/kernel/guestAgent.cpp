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
//   quit
#include <fcntl.h>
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

#include "frame.h"
#include "padLink/padLinkDriver.h"
#include "stdoutAside.h"
#include "timestamps.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStreamPayload = 57; // 64-byte frames
// The payload byte of the peripheral's frames; frames filled otherwise come
// from some other device (counted as foreign).
constexpr uint8_t kPeripheralFill = 0x5A;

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

// What arrived from the peripheral: the first raw bytes, and frames by sequence.
class Receiver {
public:
    void onBytes(const char* data, int length)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        for (int i = 0; i < length && raw_.size() < 256; ++i)
            raw_.push_back(bytes[i]);
        parser_.feed(bytes, static_cast<size_t>(length), [this](const padlinkkit::Frame& frame) { count(frame); });
    }

    std::vector<uint8_t> raw()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return raw_;
    }

    // Once the byte values have been checked, and before any frame follows:
    // they are no frames, and a parser that took their 0xA5 for a sync byte
    // would count the frame after them as corrupt.
    void forgetBytesSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parser_ = padlinkkit::FrameParser();
    }

    std::string report()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream text;
        text << "rx frames=" << frames_ << " first=" << first_ << " last=" << last_ << " gaps=" << gaps_
             << " corrupt=" << corrupt_ << " foreign=" << foreign_;
        return text.str();
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_ = gaps_ = corrupt_ = foreign_ = 0;
        first_ = last_ = 0;
        // The parser keeps its place: a frame the reset cuts in two is still
        // whole on the line, while a parser restarted inside it would hunt
        // for a sync byte and could take a check byte of 0xA5 for one.
    }

private:
    void count(const padlinkkit::Frame& frame)
    {
        if (!frame.checkOk) {
            ++corrupt_;
            return;
        }
        if (std::any_of(frame.payload.begin(), frame.payload.end(), [](uint8_t b) { return b != kPeripheralFill; })) {
            ++foreign_;
            return;
        }
        if (frames_ == 0)
            first_ = frame.sequence;
        else if (frame.sequence != last_ + 1)
            ++gaps_;
        last_ = frame.sequence;
        ++frames_;
    }

    std::mutex mutex_;
    std::vector<uint8_t> raw_;
    padlinkkit::FrameParser parser_;
    uint64_t frames_ = 0, gaps_ = 0, corrupt_ = 0, foreign_ = 0;
    uint32_t first_ = 0, last_ = 0;
};

Receiver receiver;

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
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    answer(sendAll(bytes.data(), bytes.size()) ? "sent 256" : "send failed");
}

void expectAllByteValues()
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (receiver.raw().size() < 256 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<uint8_t> got = receiver.raw();
    bool inOrder = got.size() == 256;
    for (size_t i = 0; inOrder && i < got.size(); ++i)
        inOrder = got[i] == i;
    if (inOrder)
        receiver.forgetBytesSoFar();
    answer(inOrder ? "bytes ok" : "bytes bad, " + std::to_string(got.size()) + " received");
}

// Numbered frames paced at the line rate for `seconds`.
void streamOut(double seconds)
{
    const std::vector<uint8_t> payload(kStreamPayload, 0x3C);
    const size_t frameBytes = kStreamPayload + padlinkkit::kFrameOverhead;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint32_t sequence = 0;
    std::vector<uint8_t> frame;
    while (Clock::now() < end) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due =
            static_cast<uint32_t>(elapsed * padlinkkit::kLineBytesPerSecond / static_cast<double>(frameBytes));
        for (; sequence < due; ++sequence) {
            frame.clear();
            padlinkkit::appendFrame(frame, sequence, payload.data(), payload.size());
            if (!sendAll(frame.data(), frame.size())) {
                answer("stream failed at frame " + std::to_string(sequence));
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    answer("streamed " + std::to_string(sequence));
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

void startLink()
{
    registerRecDataCallback([](const char* data, int length) { receiver.onBytes(data, length); });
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
        expectAllByteValues();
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
