// SPDX-License-Identifier: MIT
#include "peripheralEvents.h"

#include <cerrno>
#include <cstring>

namespace padlinkkit {

// Appends events as JSON lines to a file, under a mutex so that lines from several threads do not
// mix. Until open() succeeds, write() returns without output. Times count from construction, not
// from open().
EventLog::EventLog() = default;

EventLog::~EventLog()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

std::string EventLog::open(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr)
        return path + ": " + std::strerror(errno);
    std::lock_guard<std::mutex> lock(mutex_);
    // The old file is closed only after the new one has opened, so a failed open() leaves the
    // current log running.
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = file;
    return "";
}

void EventLog::write(const std::string& event, nlohmann::json fields)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return;
    nlohmann::json line = nlohmann::json::object();
    line["time"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    line["event"] = event;
    line.update(fields);
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}

std::string EventLog::hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

} // namespace padlinkkit
