// SPDX-License-Identifier: MIT
#include "libraryMessages.h"

#include <iostream>
#include <regex>

namespace padlinktool {

// Puts the capture buffer in place of std::cerr's own and keeps the one it replaced for the
// destructor.
LibraryMessages::LibraryMessages() : original_(std::cerr.rdbuf(&capture_)) {}

LibraryMessages::~LibraryMessages()
{
    // Without this, std::cerr would go on writing to a buffer destroyed along with this object.
    std::cerr.rdbuf(original_);
}

std::vector<std::string> LibraryMessages::take()
{
    return capture_.takeLines();
}

std::streamsize LibraryMessages::Capture::xsputn(const char* text, std::streamsize count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.append(text, static_cast<size_t>(count));
    return count;
}

LibraryMessages::Capture::int_type LibraryMessages::Capture::overflow(int_type character)
{
    // End-of-file carries no character to store; not_eof returns a value that the stream takes as
    // success.
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += traits_type::to_char_type(character);
    return character;
}

std::vector<std::string> LibraryMessages::Capture::takeLines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    size_t start = 0;
    // Only finished lines leave, each with its newline: "a\nb" gives "a\n", and "b" stays pending
    // until its own newline arrives.
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(pending_.substr(start, end + 1 - start));
    pending_.erase(0, start);
    return lines;
}

std::optional<RefusedSettings> refusedSettingsIn(const std::string& line)
{
    static const std::regex report(" did not take the line settings: .*the device runs at (.+ baud), ([5-8]) data bits");
    std::smatch found;
    if (!std::regex_search(line, found, report))
        return std::nullopt;
    // The pattern admits a single digit from 5 to 8, so '8' - '0' gives 8.
    return RefusedSettings{found[1].str(), found[2].str()[0] - '0'};
}

bool isLossReport(const std::string& line)
{
    return line.rfind("padLink: lost ", 0) == 0;
}

} // namespace padlinktool
