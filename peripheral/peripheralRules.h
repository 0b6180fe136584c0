// SPDX-License-Identifier: MIT
#pragma once
// Replies by rule: a small file, written by hand, that makes the virtual
// peripheral play a device. One rule a line; '#' starts a comment.
//
//   on frame "PING" reply frame "PONG"            a frame whose payload is PING
//   on frame 0x01FF after 20ms reply bytes "OK\r\n"
//   on frame any reply echo                       every other frame: its payload back
//   on frame "GET" nth 2 silent                   the 2nd GET only: no answer
//   on bytes "AT\r" reply bytes "OK\r\n"          raw bytes, wherever they arrive
//   every 500ms send frame "TICK"                 periodically, from the start
//   at 2s unplug 500                              a command at a moment (a timeline)
//
// Data is "text" (escapes \r \n \t \0 \\ \" \xNN) or 0xHEX. A frame's
// payload is at most 255 bytes; the peripheral numbers the frames it sends
// and adds the kit's check byte (support/frame.h). Durations are whole
// milliseconds, written 20ms or 2s (a bare number is milliseconds).
//
// The first rule that matches a frame decides its reply; a frame no rule
// matches gets none. A rule with "nth N" matches only the Nth frame (or
// byte run) that fits it; the other times the next rules are asked. Every
// "on bytes" rule watches the bytes as they come, frames or not. "after"
// delays the reply; "silent" is a rule that answers nothing. A reply may
// list several parts: reply frame "A" reply bytes "B".

#include <chrono>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "replySource.h"

namespace padlinkkit {

/// A rule file that cannot be used: what() is "FILE:LINE: what is wrong".
class RuleFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Rule {
    enum class Trigger { frame, anyFrame, bytes, every, at };
    Trigger trigger = Trigger::frame;
    std::vector<uint8_t> match;       ///< frame payload or bytes
    long nth = 0;                     ///< 0: every time
    std::chrono::milliseconds after{0};
    std::chrono::milliseconds period{0}; ///< every: between sends; at: the moment
    std::vector<Outgoing> replies;       ///< empty and !echo: silent
    bool echo = false;
    std::string command; ///< at: the command line
    int line = 0;
};

class RuleReplies : public ReplySource {
public:
    /// Reads rules from `in`; `name` is the file's name for messages. Throws
    /// RuleFileError at the first mistake.
    static std::unique_ptr<RuleReplies> parse(std::istream& in, const std::string& name);
    /// Reads the file at `path`, as parse does.
    static std::unique_ptr<RuleReplies> load(const std::string& path);

    void onFrame(const Frame& frame, PeripheralActions& actions) override;
    void onBytes(const uint8_t* data, size_t size, PeripheralActions& actions) override;
    void onTime(std::chrono::milliseconds sinceStart, PeripheralActions& actions) override;

    const std::vector<Rule>& rules() const { return rules_; }

private:
    void fire(Rule& rule, const Frame* frame, PeripheralActions& actions);

    std::vector<Rule> rules_;
    std::vector<long> matches_;                      // per rule
    std::vector<std::chrono::milliseconds> nextDue_; // per rule: every's next send, at's moment
    std::vector<uint8_t> recentBytes_;
    size_t longestBytesMatch_ = 0;
};

} // namespace padlinkkit
