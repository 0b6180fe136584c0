// SPDX-License-Identifier: MIT
#include "peripheralCommand.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace padlinkkit {

namespace {

using Kind = PeripheralCommand::Kind;

// Turns one line of text into a checked PeripheralCommand. The first word picks a row of a table,
// and that row decides how many words may follow and what range the number must lie in. The first
// check that fails puts its message in error and returns nothing; error is left alone on success.
// No state is kept between calls.
struct CommandShape {
    const char* name;
    Kind kind;
    enum { none, required, optional } value;
    long lowest, highest;
    const char* unit;
};

constexpr long kLongestMs = 3600L * 1000;
// Bounds the frame counts of drop, corrupt, duplicate and truncate as well as the bytes of noise:
// 1 << 20 is 1048576.
constexpr long kMostBytes = 1L << 20;

// The unknown-command message and the summary spell the names out by hand, so a new row has to be
// added to both as well.
const CommandShape kShapes[] = {
    {"drop", Kind::drop, CommandShape::required, 0, kMostBytes, "frames"},
    {"corrupt", Kind::corrupt, CommandShape::required, 0, kMostBytes, "frames"},
    {"duplicate", Kind::duplicate, CommandShape::required, 0, kMostBytes, "frames"},
    {"truncate", Kind::truncate, CommandShape::required, 0, kMostBytes, "frames"},
    {"delay", Kind::delay, CommandShape::required, 0, kLongestMs, "milliseconds"},
    {"noise", Kind::noise, CommandShape::required, 1, kMostBytes, "bytes"},
    {"stall", Kind::stall, CommandShape::required, 0, kLongestMs, "milliseconds"},
    {"pace", Kind::pace, CommandShape::required, 0, 4000000, "baud"},
    {"unplug", Kind::unplug, CommandShape::optional, 0, kLongestMs, "milliseconds"},
    {"replug", Kind::replug, CommandShape::none, 0, 0, ""},
    {"swap", Kind::swap, CommandShape::none, 0, 0, ""},
};

// Takes digits only, so a sign, a blank or a 0x prefix fails before strtol could accept it. At
// most 12 characters get through.
bool wholeNumber(const std::string& text, long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    value = std::strtol(text.c_str(), nullptr, 10);
    return errno == 0;
}

} // namespace

std::optional<PeripheralCommand> parsePeripheralCommand(const std::string& line, std::string& error)
{
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string word; words >> word;)
        parts.push_back(word);
    if (parts.empty()) {
        error = "empty command";
        return std::nullopt;
    }
    for (const CommandShape& shape : kShapes) {
        if (parts[0] != shape.name)
            continue;
        // Both limits count the command's own name: none allows exactly 1 word, required exactly
        // 2, optional 1 or 2.
        const size_t most = shape.value == CommandShape::none ? 1 : 2;
        const size_t least = shape.value == CommandShape::required ? 2 : 1;
        if (parts.size() < least || parts.size() > most) {
            error = std::string(shape.name) +
                    (shape.value == CommandShape::none       ? " takes nothing after it"
                     : shape.value == CommandShape::required ? " needs one number (" + std::string(shape.unit) + ")"
                                                             : " takes at most one number (" + std::string(shape.unit) + ")");
            return std::nullopt;
        }
        PeripheralCommand command;
        command.kind = shape.kind;
        command.text = shape.name;
        if (parts.size() == 2) {
            if (!wholeNumber(parts[1], command.value) || command.value < shape.lowest ||
                command.value > shape.highest) {
                error = std::string(shape.name) + ": '" + parts[1] + "' is not a whole number of " + shape.unit +
                        " from " + std::to_string(shape.lowest) + " to " + std::to_string(shape.highest);
                return std::nullopt;
            }
            command.hasValue = true;
            // Rebuilt from the parsed number, so "drop   003" is stored as "drop 3".
            command.text += " " + std::to_string(command.value);
        }
        return command;
    }
    error = "unknown command '" + parts[0] +
            "' (commands: drop, corrupt, duplicate, truncate, delay, noise, stall, pace, unplug, replug, swap)";
    return std::nullopt;
}

const char* peripheralCommandSummary()
{
    return "drop N, corrupt N, duplicate N, truncate N (the next N frames sent), delay MS, noise N, stall MS, "
           "pace BAUD, unplug [MS], replug, swap";
}

} // namespace padlinkkit
