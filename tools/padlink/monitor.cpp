// padlink monitor DEVICE: shows every received chunk (time stamp, hex and
// text, frames checked) and sends what the user types.

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "frame.h"
#include "link.h"

namespace padlinktool {
namespace {

using padlinkkit::Frame;

void describeFrame(Console& console, const Frame& frame)
{
    if (frame.checkOk)
        console.print("  frame #%u ok, %zu payload bytes\n", frame.sequence, frame.payload.size());
    else
        console.print("  frame #%u CHECK BYTE WRONG: got 0x%02x, want 0x%02x\n", frame.sequence, frame.check,
                      frame.expected);
}

// "a5 01 ff", "A501FF" or "0xa5,0x01": whitespace, commas and 0x prefixes are separators.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes, std::string& bad)
{
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            bad = std::string(1, c);
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        bad = "odd number of hex digits";
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

bool readLine(std::string& line)
{
    // Poll so that Ctrl-C is noticed while waiting for input.
    while (!interrupted()) {
        pollfd ready{0, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        return static_cast<bool>(std::getline(std::cin, line));
    }
    return false;
}

} // namespace

int runMonitor(const MonitorOptions& options)
{
    Console console;
    padlinkkit::FrameParser parser; // used only on the reader thread
    const auto onBytes = [&](const char* data, int length) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        console.print("[%s] RX %d bytes\n%s", timeStamp().c_str(), length,
                      hexDump(bytes, static_cast<size_t>(length)).c_str());
        parser.feed(bytes, static_cast<size_t>(length), [&](const Frame& frame) { describeFrame(console, frame); });
    };
    std::string error;
    if (!startLink(options.device, onBytes, error)) {
        printError("%s", error.c_str());
        return 2;
    }
    console.print("monitoring %s at 1000000 baud 8N1; type %s, Ctrl-C or end of input stops\n",
                  options.device.c_str(), options.hexInput ? "hex bytes" : "text");

    int status = 0;
    uint32_t sequence = 0;
    for (std::string line; readLine(line);) {
        std::vector<uint8_t> bytes;
        if (options.hexInput) {
            std::string bad;
            if (!parseHex(line, bytes, bad)) {
                printError("bad hex input '%s': %s; line not sent", line.c_str(), bad.c_str());
                status = 1;
                continue;
            }
        } else {
            bytes.assign(line.begin(), line.end());
            if (!options.frameInput)
                bytes.push_back('\n');
        }
        if (options.frameInput) {
            std::vector<uint8_t> frame;
            padlinkkit::appendFrame(frame, sequence++, bytes.data(), bytes.size());
            bytes.swap(frame);
        }
        if (bytes.empty())
            continue;
        if (!sendAll(bytes.data(), bytes.size())) {
            printError("sending to %s failed", options.device.c_str());
            status = 1;
            continue;
        }
        console.print("[%s] TX %zu bytes\n%s", timeStamp().c_str(), bytes.size(),
                      hexDump(bytes.data(), bytes.size()).c_str());
    }
    if (!interrupted())
        std::this_thread::sleep_for(std::chrono::milliseconds(options.lingerMs)); // late replies
    stopLink();
    console.print("monitor stopped\n");
    return status;
}

} // namespace padlinktool
