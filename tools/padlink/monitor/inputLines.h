// SPDX-License-Identifier: MIT
#pragma once
// padlink monitor's input: lines of standard input, read with read(2) so that
// lines that arrived together are all seen at once: a stream (std::cin) would
// hold the later ones in its buffer, where poll cannot see them. A line may
// hold at most kMaxLineBytes: input without line ends (a binary file,
// /dev/zero) must not fill the memory, and a longer line is dropped up to its
// line end.

#include <cstddef>
#include <optional>
#include <string>

namespace padlinktool {

class InputLines {
public:
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    enum class Result { line, tooLong, none, end };

    // A wait for input also ends as soon as `stopFd` turns readable.
    explicit InputLines(int stopFd) : stopFd_(stopFd) {}

    // A whole line without its line end; tooLong once for each line over
    // kMaxLineBytes (not sent); none when no line came within `waitMs` (or
    // stopFd turned readable), or end once the input ended and every line
    // was taken.
    Result next(std::string& line, int waitMs);

private:
    void append(const char* bytes, size_t size);
    size_t lineLength() const { return pending_.size() - start_; }
    // A whole line, or tooLong when the line in the making grew over the limit.
    std::optional<Result> take(std::string& line);
    // The last line when the input ended without a line end.
    Result takeRest(std::string& line);
    void drop();

    const int stopFd_;
    std::string pending_;
    size_t start_ = 0;      ///< where the next line starts in pending_
    size_t searched_ = 0;   ///< pending_ holds no line end before this
    bool skipping_ = false; ///< dropping input up to the next line end
    bool ended_ = false;
};

} // namespace padlinktool
