// SPDX-License-Identifier: MIT
#pragma once
// The host's side of the tap: a pseudo-terminal that a host program opens
// instead of the device (its path printed, and a symbolic link to it if
// asked). The tap reads what the host writes from the far side and writes
// there what the device sent. When the device goes away the pseudo-terminal
// is closed, so the host sees its port hang up as an unplugged adapter's
// does, and the link is removed; when the device is back, a new one is made
// and linked.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace padlinktool {

class HostSide {
public:
    /// Opens the pseudo-terminal and links it at `linkPath` unless empty;
    /// throws std::runtime_error when it cannot.
    explicit HostSide(std::string linkPath);
    ~HostSide();
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

    /// The terminal the host opens.
    const std::string& path() const { return path_; }
    /// The far side, for a poll set; -1 while hung up.
    int descriptor() const { return master_; }

    /// Reads what the host wrote: the count, 0 for nothing now.
    size_t read(uint8_t* buffer, size_t size);
    /// Passes the device's bytes on, in order: what the host has no room for
    /// yet waits for flush(). Any thread.
    void deliver(const uint8_t* bytes, size_t size);
    /// Writes what waits; from the tap's loop once the far side has room.
    void flush();
    /// Whether bytes wait for room.
    bool waiting() const;
    /// Bytes dropped since the last call because the host took nothing for
    /// long (more than kMaxWaiting waited).
    size_t takeDropped();

    /// The device went away: the host's side hangs up and its link goes.
    void hangUp();
    /// The device is back: a new pseudo-terminal, linked again.
    void renew();

    static constexpr size_t kMaxWaiting = 1 << 20;

private:
    void open();
    void link();
    void writeWaiting(); // under mutex_

    const std::string linkPath_;
    mutable std::mutex mutex_;
    int master_ = -1;
    int slave_ = -1; // held, so that the host may close and reopen its side
    std::string path_;
    std::vector<uint8_t> waiting_;
    size_t dropped_ = 0;
};

} // namespace padlinktool
