// SPDX-License-Identifier: MIT
#pragma once
// The commands that drive the virtual peripheral from a test, one per line
// (standard input, the control socket, a timeline in a rules file):
//
//   drop N       the next N frames it sends (raw sends: chunks) go nowhere
//   corrupt N    ... go out with a wrong check byte (raw: last byte inverted)
//   duplicate N  ... go out twice
//   truncate N   ... lose their second half
//   delay MS     every reply waits MS more, until changed (0: none)
//   noise N      N random bytes, now
//   stall MS     the peripheral reads nothing for MS: the host's writes back up
//   pace BAUD    sends at most a line's rate, 8N1 (BAUD/10 bytes a second; 0: off)
//   unplug [MS]  the device goes away (replugged after MS if given)
//   replug       the same device comes back
//   swap         another device comes in its place
//
// Parsing checks everything, so that a bad line changes nothing.

#include <optional>
#include <string>

namespace padlinkkit {

struct PeripheralCommand {
    enum class Kind { drop, corrupt, duplicate, truncate, delay, noise, stall, pace, unplug, replug, swap };
    Kind kind = Kind::drop;
    long value = 0;        ///< N, MS or BAUD
    bool hasValue = false; ///< unplug with a time
    std::string text;      ///< the command as given, tidied: "drop 3"
};

/// The command on `line` (surrounding blanks ignored), or nothing with
/// `error` saying what is wrong.
std::optional<PeripheralCommand> parsePeripheralCommand(const std::string& line, std::string& error);

/// One line per command, for help texts.
const char* peripheralCommandSummary();

} // namespace padlinkkit
