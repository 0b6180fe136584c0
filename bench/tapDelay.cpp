// SPDX-License-Identifier: MIT
// What padlink tap adds to each chunk between a host program and its device.
// The bench plays both: the device on the far side of a pseudo-terminal, the
// host on the terminal that `padlink tap DEVICE --show none` offers. One
// 64-byte chunk at a time, each way, the time from its write on one side to
// its last byte read on the other; beside the same chunk on a plain
// pseudo-terminal (host to device) and through the library alone, to its
// callback (device to host), since every host of the link waits for its reader.
//
// usage: tapDelay [--chunks N]   prints a Markdown table

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "padLink/padLinkDriver.h"
#include "rawPty.h"
#include "stdoutAside.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64;

// Between chunks: 2 ms and a varying part, so that chunks meet the link's
// reader, which passes every millisecond, at every phase of its pass.
void pauseBetweenChunks(int chunk)
{
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + (chunk * 7919) % 1000));
}

double millisecondsSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Reads until `size` bytes came on `fd`; false after 5 s without them.
bool readAll(int fd, size_t size)
{
    uint8_t buffer[4096];
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got < size && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got));
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    return got == size;
}

void writeAll(int fd, const uint8_t* bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    }
}

struct Percentiles {
    double p50, p99, max;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.99), samples.back()};
}

// One chunk written on `from`, timed to its last byte on `to`, `count` times.
std::vector<double> timeChunks(int from, int to, int count)
{
    std::vector<double> samples;
    uint8_t chunk[kChunk];
    for (int i = 0; i < count; ++i) {
        std::memset(chunk, i & 0xff, sizeof chunk);
        const auto start = Clock::now();
        writeAll(from, chunk, sizeof chunk);
        if (!readAll(to, sizeof chunk))
            throw std::runtime_error("a chunk did not arrive");
        samples.push_back(millisecondsSince(start));
        pauseBetweenChunks(i);
    }
    return samples;
}

int openRaw(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

// padlink tap on `device`, its host's side opened.
class TapProcess {
public:
    explicit TapProcess(const std::string& device)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{PADLINK_TOOL, "tap", device, "--show", "none"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, PADLINK_TOOL, &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start padlink");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string banner;
        std::smatch found;
        const std::regex hostSide("the host's side is (/dev/pts/[0-9]+)");
        char c;
        while (!std::regex_search(banner, found, hostSide) && ::read(out[0], &c, 1) == 1)
            banner += c;
        output_ = out[0]; // held open: tap stops when its output's reader goes away
        if (found.empty())
            throw std::runtime_error("padlink tap did not start: " + banner);
        host_ = openRaw(found[1]);
    }
    ~TapProcess()
    {
        ::close(host_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        ::close(output_);
    }
    int host() const { return host_; }

private:
    pid_t pid_ = -1;
    int host_ = -1;
    int output_ = -1;
};

// Device to host through the library alone: the write on the far side to
// the callback's last byte.
std::vector<double> timeLibraryDelivery(int count)
{
    const padlinkkit::RawPty device = padlinkkit::openRawPty();
    std::atomic<size_t> received{0};
    setSerialName(device.path);
    registerRecDataCallback([&](const char*, int length) { received += static_cast<size_t>(length); });
    startPadLink();
    uint8_t chunk[kChunk] = {};
    // Bytes before the link configured the line may be discarded: warm up.
    while (received == 0) {
        writeAll(device.master, chunk, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const size_t target = received + sizeof chunk;
        const auto start = Clock::now();
        writeAll(device.master, chunk, sizeof chunk);
        while (received < target)
            std::this_thread::yield();
        samples.push_back(millisecondsSince(start));
        pauseBetweenChunks(i);
    }
    stopPadLink();
    unrigsterRecDataCallback(0);
    ::close(device.master);
    ::close(device.slave);
    return samples;
}

} // namespace

int main(int argc, char** argv)
try {
    int count = 1000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--chunks")
            count = std::max(10, std::atoi(argv[i + 1]));
    signal(SIGPIPE, SIG_IGN);
    padlinkkit::StdoutAside aside(""); // the library's "send data" lines
    std::FILE* out = aside.original();

    const padlinkkit::RawPty plain = padlinkkit::openRawPty();
    fcntl(plain.master, F_SETFL, fcntl(plain.master, F_GETFL) | O_NONBLOCK);
    fcntl(plain.slave, F_SETFL, fcntl(plain.slave, F_GETFL) | O_NONBLOCK);
    const std::vector<double> direct = timeChunks(plain.slave, plain.master, count);
    const std::vector<double> library = timeLibraryDelivery(count);

    const padlinkkit::RawPty device = padlinkkit::openRawPty();
    fcntl(device.master, F_SETFL, fcntl(device.master, F_GETFL) | O_NONBLOCK);
    TapProcess tap(device.path);
    uint8_t byte = 0;
    // Bytes before the link configured the line may be discarded: warm up.
    for (bool through = false; !through;) {
        writeAll(device.master, &byte, 1);
        pollfd ready{tap.host(), POLLIN, 0};
        through = poll(&ready, 1, 20) > 0 && ::read(tap.host(), &byte, 1) == 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint8_t drain[4096];
    while (::read(tap.host(), drain, sizeof drain) > 0) {
    }
    const std::vector<double> toDevice = timeChunks(tap.host(), device.master, count);
    const std::vector<double> toHost = timeChunks(device.master, tap.host(), count);

    std::fprintf(out, "| path (64-byte chunks, one at a time) | chunks | p50 | p99 | max |\n|---|---|---|---|---|\n");
    std::fflush(out);
    const auto row = [&](const char* path, const std::vector<double>& samples) {
        const Percentiles p = percentiles(samples);
        std::fprintf(out, "| %s | %zu | %.3f ms | %.3f ms | %.3f ms |\n", path, samples.size(), p.p50, p.p99, p.max);
    };
    row("host → device, plain pseudo-terminal", direct);
    row("host → device, through padlink tap", toDevice);
    row("device → host, libpadLink callback", library);
    row("device → host, through padlink tap", toHost);
    const Percentiles d = percentiles(direct), t = percentiles(toDevice), l = percentiles(library),
                      h = percentiles(toHost);
    std::fprintf(out, "\nadded by the tap, p50 / p99: host → device %.3f / %.3f ms; device → host, beyond the "
                      "library's own delivery, %.3f / %.3f ms\n",
                 t.p50 - d.p50, t.p99 - d.p99, h.p50 - l.p50, h.p99 - l.p99);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "tapDelay: %s\n", error.what());
    return 1;
}
