/*
 * Wraps the library's link in calls that report failure to their caller. startLink probes the
 * device, names it, registers the callback and starts the library, then sends zero bytes to learn
 * whether the port opened. sendAll retries on top of that open port, and readerCpuSeconds finds
 * only a reader thread that is still running, so it belongs before stopLink.
 */
#include "link.h"

#include "portAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace padlinktool {

namespace {

// The library reports a failed open only on standard output, so check the
// device first for a clear reason, and the fix.
bool checkDevice(const std::string& device, std::string& error)
{
    // O_NOCTTY keeps the port from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier signal.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = explainOpenFailure(device, errno);
        return false;
    }
    const bool terminal = isatty(fd) != 0;
    close(fd);
    if (!terminal) {
        error = device + " is not a terminal device: name a serial port (padlink ports lists them)";
        return false;
    }
    return true;
}

} // namespace

bool startLink(const std::string& device, const RecvDataHandler& onBytes, std::string& error)
{
    if (!checkDevice(device, error))
        return false;
    setSerialName(device);
    registerRecDataCallback(onBytes);
    startPadLink();
    // A send of nothing tells an open port (0) from none (-1).
    if (sendData("", 0) != 0) {
        stopLink();
        error = "the link could not open " + device;
        return false;
    }
    return true;
}

void stopLink()
{
    stopPadLink();
    unrigsterRecDataCallback(0);
}

bool sendAll(const uint8_t* data, size_t size, int patienceMs)
{
    auto lastProgress = std::chrono::steady_clock::now();
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(size, 4096));
        const int sent = sendData(data, chunk);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        // A return of 0, a full queue and an interrupted call are no errors: they go on to the
        // wait below.
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // The limit runs from the last accepted byte, not from the call, so a slow line that keeps
        // moving may take longer than patienceMs.
        if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(patienceMs))
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double readerCpuSeconds()
{
    // The link names its reader thread; find it among this process's threads.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "padLink-reader")
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        long long runNanoseconds = 0;
        schedstat >> runNanoseconds;
        return static_cast<double>(runNanoseconds) / 1e9;
    }
    return 0;
}

} // namespace padlinktool
