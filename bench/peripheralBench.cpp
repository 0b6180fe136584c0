// SPDX-License-Identifier: MIT
// The virtual peripheral as a test bench, measured: how close its paced
// output keeps to a real line's rate, and how soon a rule answers a frame.
// Prints Markdown table rows (docs/performance.md).
//
//   peripheralBench [SECONDS]   (the pace is measured over SECONDS, default 10)
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "frame.h"
#include "peripheralRules.h"
#include "virtualPeripheral.h"

namespace {

using Clock = std::chrono::steady_clock;
using padlinkkit::PeripheralOptions;
using padlinkkit::VirtualPeripheral;

// Raw mode keeps the terminal from echoing, translating or line-buffering the bytes, so counts
// match what was sent. O_NONBLOCK is what lets the read loops below return when nothing is left.
int openRaw(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    return fd;
}

// Bytes read from `fd` within `seconds`.
size_t readFor(int fd, double seconds)
{
    size_t total = 0;
    // The cast is needed because a duration counted in double does not convert implicitly to the
    // clock's integer ticks.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint8_t chunk[65536];
    while (Clock::now() < end) {
        pollfd ready{fd, POLLIN, 0};
        // The 10 ms limit brings a silent line back to the deadline check, so the call can overrun
        // `seconds` slightly.
        poll(&ready, 1, 10);
        ssize_t n;
        // Drains whatever is queued; on an empty non-blocking terminal read returns -1 and the
        // loop ends.
        while ((n = read(fd, chunk, sizeof chunk)) > 0)
            total += static_cast<size_t>(n);
    }
    return total;
}

void measurePace(double baud, double seconds)
{
    VirtualPeripheral peripheral;
    const int host = openRaw(peripheral.devicePath());
    PeripheralOptions options;
    options.answerFrames = false;
    // At 1000000 baud this offers 150000 bytes/s against the 100000 the pace allows.
    options.streamBytesPerSecond = baud / 10 * 1.5; // more than the line carries: it is always busy
    options.paceBaud = baud;
    peripheral.start(options);
    // The bytes of this first half second are read and dropped, so start-up does not count towards
    // the rate.
    readFor(host, 0.5); // under way
    const auto start = Clock::now();
    const size_t bytes = readFor(host, seconds);
    // Divides by the time really taken, not by `seconds`, since readFor may end a little late.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    peripheral.stop();
    close(host);
    // 8N1 sends ten bits per byte (start, eight data, stop), so 115200 baud makes 11520 bytes/s.
    const double expected = baud / 10, measured = static_cast<double>(bytes) / elapsed;
    std::printf("| pace %.0f baud, 8N1 | %.1f s | %.0f bytes/s | %.0f bytes/s | %+.2f %% |\n", baud, elapsed, expected,
                measured, (measured / expected - 1) * 100);
}

void measureRuleAnswer(int rounds)
{
    VirtualPeripheral peripheral;
    std::istringstream rules("on frame \"PING\" reply frame \"PONG\"\n");
    PeripheralOptions options;
    options.replies = padlinkkit::RuleReplies::parse(rules, "rules");
    peripheral.start(options);
    const int host = openRaw(peripheral.devicePath());
    std::vector<uint8_t> ping;
    padlinkkit::appendFrame(ping, 0, reinterpret_cast<const uint8_t*>("PING"), 4);
    // The reply's payload, PONG, is four bytes long like PING; the framing comes on top.
    const size_t replySize = 4 + padlinkkit::kFrameOverhead;
    std::vector<double> micros;
    // The 100 extra rounds are the warm-up, so 2000 rounds exchange up to 2100 frames and keep
    // 2000 samples.
    for (int round = 0; round < rounds + 100; ++round) {
        const auto sent = Clock::now();
        if (write(host, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size()))
            break;
        size_t got = 0;
        uint8_t chunk[256];
        while (got < replySize) {
            pollfd ready{host, POLLIN, 0};
            poll(&ready, 1, 1000);
            const ssize_t n = read(host, chunk, sizeof chunk);
            if (n > 0)
                got += static_cast<size_t>(n);
        }
        if (round >= 100) // after the warm-up
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    peripheral.stop();
    close(host);
    std::sort(micros.begin(), micros.end());
    // Picks a sample by truncated rank, without interpolating: with 2000 samples, 0.99 * 1999 =
    // 1979.01 gives index 1979. Relies on the sort above.
    const auto at = [&](double share) { return micros[static_cast<size_t>(share * static_cast<double>(micros.size() - 1))]; };
    std::printf("| rule answer, frame to reply read back (%zu rounds) | p50 %.0f µs | p99 %.0f µs | max %.0f µs | "
                "%zu of %zu within 1 ms |\n",
                micros.size(), at(0.5), at(0.99), micros.back(),
                static_cast<size_t>(std::count_if(micros.begin(), micros.end(), [](double us) { return us <= 1000; })),
                micros.size());
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    // Both measuring functions print five cells to fit this header; the rule row puts its
    // percentiles, maximum and 1 ms count under these titles.
    std::printf("| virtual peripheral | over | wanted | measured | off by |\n|---|---|---|---|---|\n");
    measurePace(1000000, seconds);
    measurePace(115200, seconds);
    measureRuleAnswer(2000);
    return 0;
}
