// SPDX-License-Identifier: MIT
#include "tap/hostSide.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "ptyLink.h"
#include "rawPty.h"

namespace padlinktool {

HostSide::HostSide(std::string linkPath) : linkPath_(std::move(linkPath))
{
    // Only a link to a pseudo-terminal is replaced: --link /dev/ttyUSB0 must
    // not take the place of a device node, nor --link ~/.profile of a user's link.
    const std::string refusal = linkPath_.empty() ? "" : padlinkkit::ptyLinkRefusal(linkPath_);
    if (!refusal.empty())
        throw std::runtime_error(refusal + "; --link names a path for a new one");
    open();
    link();
}

HostSide::~HostSide()
{
    hangUp();
}

void HostSide::open()
{
    const padlinkkit::RawPty pty = padlinkkit::openRawPty();
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> lock(mutex_);
    master_ = pty.master;
    slave_ = pty.slave;
    path_ = pty.path;
}

// Swapped in one step, as a device node appears: a host that opens the path
// meanwhile finds the old terminal or the new one, never nothing.
void HostSide::link()
{
    if (linkPath_.empty())
        return;
    if (!padlinkkit::pointPtyLink(linkPath_, path_))
        throw std::runtime_error(linkPath_ + ": cannot make a symbolic link there");
}

size_t HostSide::read(uint8_t* buffer, size_t size)
{
    const int master = master_;
    const ssize_t n = master >= 0 ? ::read(master, buffer, size) : -1;
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void HostSide::deliver(const uint8_t* bytes, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (master_ < 0)
        return; // hung up: the device is gone, and what it said last has no one to go to
    if (waiting_.size() + size > kMaxWaiting) {
        dropped_ += size;
        return;
    }
    waiting_.insert(waiting_.end(), bytes, bytes + size);
    writeWaiting();
}

void HostSide::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    writeWaiting();
}

void HostSide::writeWaiting()
{
    size_t written = 0;
    while (master_ >= 0 && written < waiting_.size()) {
        const ssize_t n = ::write(master_, waiting_.data() + written, waiting_.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // no room: the rest goes when the host has read
        written += static_cast<size_t>(n);
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(written));
}

bool HostSide::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !waiting_.empty();
}

size_t HostSide::takeDropped()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}

void HostSide::hangUp()
{
    if (!linkPath_.empty()) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(linkPath_, ignored) == path_)
            std::filesystem::remove(linkPath_, ignored);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing the far side hangs up every descriptor of the terminal side:
    // the host's reads end and its writes fail, as on an unplugged adapter.
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    master_ = slave_ = -1;
    waiting_.clear();
}

void HostSide::renew()
{
    open();
    link();
}

} // namespace padlinktool
