// SPDX-License-Identifier: MIT
#include "monitor/inputLines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace padlinktool {

InputLines::Result InputLines::next(std::string& line, int waitMs)
{
    if (const std::optional<Result> taken = take(line))
        return *taken;
    if (ended_)
        return takeRest(line);
    pollfd ready[2] = {{0, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(ready, 2, waitMs) <= 0 || ready[0].revents == 0)
        return Result::none;
    char chunk[4096];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n > 0)
        append(chunk, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        ended_ = true;
    return take(line).value_or(Result::none);
}

void InputLines::append(const char* bytes, size_t size)
{
    if (skipping_) { // the rest of a line too long to send
        const char* end = static_cast<const char*>(std::memchr(bytes, '\n', size));
        if (end == nullptr)
            return;
        skipping_ = false;
        size -= static_cast<size_t>(end + 1 - bytes);
        bytes = end + 1;
    }
    pending_.erase(0, start_); // the lines already taken
    searched_ -= start_;
    start_ = 0;
    pending_.append(bytes, size);
}

std::optional<InputLines::Result> InputLines::take(std::string& line)
{
    // Only bytes not searched before: a long line costs its length once.
    const size_t end = pending_.find('\n', searched_);
    if (end == std::string::npos) {
        searched_ = pending_.size();
        if (lineLength() <= kMaxLineBytes + 1) // + 1: the CR of a CRLF line end
            return std::nullopt;
        drop();
        skipping_ = true;
        return Result::tooLong;
    }
    line.assign(pending_, start_, end - start_);
    start_ = searched_ = end + 1;
    if (!line.empty() && line.back() == '\r') // a CRLF file: --eol decides the ending
        line.pop_back();
    return line.size() <= kMaxLineBytes ? Result::line : Result::tooLong;
}

InputLines::Result InputLines::takeRest(std::string& line)
{
    if (lineLength() == 0)
        return Result::end;
    line.assign(pending_, start_, std::string::npos);
    drop();
    return line.size() <= kMaxLineBytes ? Result::line : Result::tooLong;
}

void InputLines::drop()
{
    pending_.clear();
    start_ = searched_ = 0;
}

} // namespace padlinktool
