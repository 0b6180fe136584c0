// SPDX-License-Identifier: MIT
#pragma once
// What the virtual peripheral did and saw, one JSON object a line, so that a
// host's test can assert on it:
//
//   {"time":0.012345,"event":"frame-in","sequence":0,"payload":"50494e47","check_ok":true}
//   {"time":0.012401,"event":"frame-out","sequence":0,"payload":"504f4e47","faults":["corrupt"]}
//   {"time":0.012401,"event":"dropped","frame":true,"payload":"504f4e47"}
//   {"time":0.5,"event":"unplug","device":"/dev/pts/3"}
//
// "time" is seconds since the peripheral was made. Events: frame-in,
// bytes-out, frame-out, dropped, noise, command (with "answer"), rule,
// host-open, host-close, unplug, replug, swap. Payloads and bytes are
// hexadecimal.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace padlinkkit {

class EventLog {
public:
    /// Appends to nothing until open() succeeds.
    EventLog();
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    /// Starts writing to `path` (made anew). Returns "" or what went wrong.
    std::string open(const std::string& path);
    bool active() const { return file_ != nullptr; }

    /// Writes `fields` with "time" and "event" added, and flushes the line.
    void write(const std::string& event, nlohmann::json fields = nlohmann::json::object());

    static std::string hex(const uint8_t* data, size_t size);
    template <typename Bytes>
    static std::string hex(const Bytes& bytes)
    {
        return hex(bytes.data(), bytes.size());
    }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace padlinkkit
