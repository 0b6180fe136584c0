// SPDX-License-Identifier: MIT
#include "peripheralRules.h"

#include "peripheralCommand.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace padlinkkit {

namespace {

using std::chrono::milliseconds;

// Reads a rules file into a list of rules and plays them against incoming frames, incoming bytes
// and the clock. Each line is split into tokens, which a cursor hands to one parsing function per
// rule form; a mistake is thrown from any depth and gets its file name and line number in parse().
// Afterwards onFrame, onBytes and onTime walk the rules in file order and act through
// PeripheralActions. Match counts and due times sit in vectors that share the rules' indexes.
struct Token {
    std::string text;
    bool quoted = false;
};

// Thrown inside the parser with what is wrong; the line is added outside.
struct Mistake {
    std::string what;
};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "text", with its escapes undone; `at` is on the opening quote.
Token quoted(const std::string& line, size_t& at)
{
    Token token;
    token.quoted = true;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\') {
            token.text += line[at];
            continue;
        }
        // A backslash at the very end of the line leaves the loop with `at` at the end, which is
        // then reported as an unclosed text.
        if (++at == line.size())
            break;
        switch (line[at]) {
        case 'r': token.text += '\r'; break;
        case 'n': token.text += '\n'; break;
        case 't': token.text += '\t'; break;
        case '0': token.text += '\0'; break;
        case '\\': token.text += '\\'; break;
        case '"': token.text += '"'; break;
        case 'x': {
            // Both digits are bounds-checked before they are read. \x41 gives 4 * 16 + 1 = 65, the
            // letter A; `at` then stops on the second digit and the loop's own step passes it.
            const int high = at + 1 < line.size() ? hexDigit(line[at + 1]) : -1;
            const int low = at + 2 < line.size() ? hexDigit(line[at + 2]) : -1;
            if (high < 0 || low < 0)
                throw Mistake{"\\x needs two hexadecimal digits"};
            token.text += static_cast<char>(high * 16 + low);
            at += 2;
            break;
        }
        default:
            throw Mistake{std::string("unknown escape \\") + line[at] + " (known: \\r \\n \\t \\0 \\\\ \\\" \\xNN)"};
        }
    }
    if (at >= line.size())
        throw Mistake{"a text has no closing quote"};
    ++at;
    return token;
}

// Splits on blanks, with a carriage return counted as one, so files with CRLF endings parse alike.
// A # ends the line unless it is inside quotes. A quote also ends a word, so 0x41"B" gives two
// tokens.
std::vector<Token> tokens(const std::string& line)
{
    std::vector<Token> out;
    size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            out.push_back(quoted(line, at));
        } else {
            const size_t end = line.find_first_of(" \t\r#\"", at);
            out.push_back({line.substr(at, end == std::string::npos ? std::string::npos : end - at), false});
            at = end == std::string::npos ? line.size() : end;
        }
    }
    return out;
}

// A cursor over the tokens of one line. next() looks without consuming and never matches a quoted
// token, so on frame "any" means the three letters while on frame any means every readable frame.
// The take functions consume, and throw when the line has run out.
class Words {
public:
    explicit Words(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    bool done() const { return at_ == tokens_.size(); }
    bool next(const char* word) const { return !done() && !tokens_[at_].quoted && tokens_[at_].text == word; }
    const Token& take(const char* wanted)
    {
        if (done())
            throw Mistake{std::string("the line ends where ") + wanted + " should come"};
        return tokens_[at_++];
    }
    std::string takeWord(const char* wanted)
    {
        const Token& token = take(wanted);
        if (token.quoted)
            throw Mistake{std::string("expected ") + wanted + ", got a text"};
        return token.text;
    }
    // Joins what is left with single blanks and moves the cursor to the end; quotes are not put
    // back.
    std::string rest()
    {
        std::string text;
        for (; at_ < tokens_.size(); ++at_)
            text += (text.empty() ? "" : " ") + tokens_[at_].text;
        return text;
    }

private:
    std::vector<Token> tokens_;
    size_t at_ = 0;
};

// A quoted text gives its bytes as they are and may be empty; the hexadecimal form gives at least
// one byte, so 0x4142 becomes 41 and 42.
std::vector<uint8_t> data(Words& words)
{
    const Token token = words.take("data (\"text\" or 0xHEX)");
    if (token.quoted)
        return std::vector<uint8_t>(token.text.begin(), token.text.end());
    const std::string& text = token.text;
    if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0)
        throw Mistake{"expected data (\"text\" or 0xHEX), got '" + text + "'"};
    // The size includes the two characters of the prefix, which leaves odd or even unchanged; a
    // size of 2 means no digits at all.
    if (text.size() == 2 || text.size() % 2 != 0)
        throw Mistake{"'" + text + "': hexadecimal data needs an even number of digits, at least two"};
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            throw Mistake{"'" + text + "' is not hexadecimal"};
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::vector<uint8_t> framePayload(Words& words)
{
    std::vector<uint8_t> payload = data(words);
    if (payload.size() > kMaxFramePayload)
        throw Mistake{"a frame carries at most " + std::to_string(kMaxFramePayload) + " bytes, this one " +
                      std::to_string(payload.size())};
    return payload;
}

// Reads a number with ms, s or no unit (milliseconds), up to 24 hours, and rounds to the nearest
// millisecond: 1.5s is 1500, 0.4ms is 0.
milliseconds duration(Words& words, const char* what)
{
    const std::string text = words.takeWord(what);
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    const std::string unit = end != nullptr ? end : "";
    double ms = -1;
    if (end != text.c_str() && (unit.empty() || unit == "ms"))
        ms = number;
    else if (end != text.c_str() && unit == "s")
        ms = number * 1000;
    // An unknown unit leaves ms at -1 and fails here. The negated form also rejects NaN, for which
    // every comparison is false, and the sign test catches -0.
    if (!(ms >= 0 && ms <= 24.0 * 3600 * 1000) || text[0] == '-' || text[0] == '+')
        throw Mistake{std::string(what) + ": '" + text + "' is not a duration (such as 20ms or 2s)"};
    return milliseconds(static_cast<long>(ms + 0.5));
}

// Nine digits at most fit a 32-bit long. Zero is refused because nth == 0 in a rule means that
// matches are not counted.
long count(Words& words, const char* what)
{
    const std::string text = words.takeWord(what);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::atol(text.c_str()) < 1)
        throw Mistake{std::string(what) + ": '" + text + "' is not a whole number from 1"};
    return std::atol(text.c_str());
}

// The flag is true for a payload to be framed and false for raw bytes; only the framed kind is
// held to kMaxFramePayload.
Outgoing outgoing(Words& words)
{
    const std::string kind = words.takeWord("frame or bytes");
    if (kind == "frame")
        return {framePayload(words), true};
    if (kind == "bytes")
        return {data(words), false};
    throw Mistake{"expected frame or bytes, got '" + kind + "'"};
}

// Needs either silent or at least one reply. A silent rule stores nothing to send, yet it still
// fires, and so keeps later rules from answering the same input.
void replies(Words& words, Rule& rule)
{
    if (words.next("silent")) {
        words.takeWord("silent");
    } else {
        do {
            if (words.takeWord("reply or silent") != "reply")
                throw Mistake{"a rule answers with reply ... or silent"};
            if (words.next("echo")) {
                words.takeWord("echo");
                rule.echo = true;
            } else {
                rule.replies.push_back(outgoing(words));
            }
        } while (!words.done());
    }
    if (!words.done())
        throw Mistake{"unexpected '" + words.rest() + "' after the reply"};
}

void onRule(Words& words, Rule& rule)
{
    const std::string what = words.takeWord("frame or bytes");
    if (what == "frame") {
        if (words.next("any")) {
            words.takeWord("any");
            rule.trigger = Rule::Trigger::anyFrame;
        } else {
            rule.trigger = Rule::Trigger::frame;
            rule.match = framePayload(words);
        }
    } else if (what == "bytes") {
        rule.trigger = Rule::Trigger::bytes;
        rule.match = data(words);
        // Only "" gets here empty. An empty match would equal the end of any input and fire on
        // each byte.
        if (rule.match.empty())
            throw Mistake{"bytes to match cannot be empty"};
    } else {
        throw Mistake{"on frame ... or on bytes ..., not '" + what + "'"};
    }
    // nth and after may come in either order before the reply; if one is repeated, the last value
    // holds.
    for (;;) {
        if (words.next("nth")) {
            words.takeWord("nth");
            rule.nth = count(words, "nth");
        } else if (words.next("after")) {
            words.takeWord("after");
            rule.after = duration(words, "after");
        } else {
            break;
        }
    }
    replies(words, rule);
}

void everyRule(Words& words, Rule& rule)
{
    rule.trigger = Rule::Trigger::every;
    rule.period = duration(words, "every");
    // onTime() adds the period until the due time passes the clock, so a zero period would loop
    // forever. A period that rounds down to 0 is caught too.
    if (rule.period.count() == 0)
        throw Mistake{"every: the period must be 1ms or more"};
    do {
        if (words.takeWord("send") != "send")
            throw Mistake{"every ... send frame|bytes DATA"};
        rule.replies.push_back(outgoing(words));
    } while (!words.done());
}

void atRule(Words& words, Rule& rule)
{
    rule.trigger = Rule::Trigger::at;
    rule.period = duration(words, "at");
    rule.command = words.rest();
    std::string error;
    // The command is parsed here only to find errors while loading; the rule keeps the text, which
    // onTime() hands on when due.
    if (!parsePeripheralCommand(rule.command, error))
        throw Mistake{"at " + std::to_string(rule.period.count()) + "ms: " + error};
}

Rule ruleOf(const std::string& line, int number)
{
    Words words(tokens(line));
    Rule rule;
    rule.line = number;
    const std::string first = words.takeWord("on, every or at");
    if (first == "on")
        onRule(words, rule);
    else if (first == "every")
        everyRule(words, rule);
    else if (first == "at")
        atRule(words, rule);
    else
        throw Mistake{"a rule starts with on, every or at, not '" + first + "'"};
    return rule;
}

bool blank(const std::string& line)
{
    const size_t first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

} // namespace

// The first bad line throws, so a caller gets either every rule or none. Blank and comment lines
// are counted too, which keeps reported numbers equal to those in the file.
std::unique_ptr<RuleReplies> RuleReplies::parse(std::istream& in, const std::string& name)
{
    auto replies = std::make_unique<RuleReplies>();
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (blank(line))
            continue;
        try {
            replies->rules_.push_back(ruleOf(line, number));
        } catch (const Mistake& mistake) {
            throw RuleFileError(name + ":" + std::to_string(number) + ": " + mistake.what);
        }
    }
    for (const Rule& rule : replies->rules_) {
        replies->matches_.push_back(0);
        // The first firing comes one full period after the start: every 100ms is first due at 100,
        // not at 0.
        replies->nextDue_.push_back(rule.period);
        if (rule.trigger == Rule::Trigger::bytes)
            replies->longestBytesMatch_ = std::max(replies->longestBytesMatch_, rule.match.size());
    }
    return replies;
}

std::unique_ptr<RuleReplies> RuleReplies::load(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw RuleFileError(path + ": cannot be read");
    return parse(file, path);
}

// Every reply gets the same delay, counted from this call and not from the reply before it. An
// echo is sent ahead of the listed replies, wherever it stood on the line.
void RuleReplies::fire(Rule& rule, const Frame* frame, PeripheralActions& actions)
{
    actions.note("rule on line " + std::to_string(rule.line));
    if (rule.echo && frame != nullptr)
        actions.send({frame->payload, true}, rule.after);
    for (const Outgoing& reply : rule.replies)
        actions.send(reply, rule.after);
}

// The first rule that fits, in file order, answers alone, so specific rules belong above on frame
// any.
void RuleReplies::onFrame(const Frame& frame, PeripheralActions& actions)
{
    if (!frame.checkOk)
        return; // a device does not answer what it could not read
    for (size_t i = 0; i < rules_.size(); ++i) {
        Rule& rule = rules_[i];
        const bool fits = rule.trigger == Rule::Trigger::anyFrame ||
                          (rule.trigger == Rule::Trigger::frame && rule.match == frame.payload);
        if (!fits)
            continue;
        // A counted rule fires on its nth match only. With nth 2, the first and third matching
        // frames fall through to the rules below. Frames answered by an earlier rule are not
        // counted.
        if (rule.nth != 0 && ++matches_[i] != rule.nth)
            continue;
        fire(rule, &frame, actions);
        return;
    }
}

// Keeps a window of the latest bytes, as long as the longest match, and tests it after each byte.
// The window outlives the call, so a match split over two reads is still found.
void RuleReplies::onBytes(const uint8_t* data, size_t size, PeripheralActions& actions)
{
    if (longestBytesMatch_ == 0)
        return;
    for (size_t at = 0; at < size; ++at) {
        recentBytes_.push_back(data[at]);
        if (recentBytes_.size() > longestBytesMatch_)
            recentBytes_.erase(recentBytes_.begin());
        for (size_t i = 0; i < rules_.size(); ++i) {
            Rule& rule = rules_[i];
            // The size test must come before std::equal, since stepping back further than the
            // window holds would leave its range. Only the window's tail is compared: with XAB
            // held, a match of AB fits.
            if (rule.trigger != Rule::Trigger::bytes || recentBytes_.size() < rule.match.size() ||
                !std::equal(rule.match.begin(), rule.match.end(), recentBytes_.end() - static_cast<std::ptrdiff_t>(rule.match.size())))
                continue;
            // A match that is only counted does not clear the window, so overlaps count: for AA
            // with nth 2, the input AAA counts twice and fires on the third byte.
            if (rule.nth != 0 && ++matches_[i] != rule.nth)
                continue;
            recentBytes_.clear(); // a run of bytes answers once
            fire(rule, nullptr, actions);
            break;
        }
    }
}

// Rules due in the same call run in file order, not in order of their due times.
void RuleReplies::onTime(std::chrono::milliseconds sinceStart, PeripheralActions& actions)
{
    for (size_t i = 0; i < rules_.size(); ++i) {
        Rule& rule = rules_[i];
        if (rule.trigger == Rule::Trigger::every) {
            // Catches up after a late call: with a period of 100 and a first call at 350, the rule
            // fires three times and is next due at 400.
            while (sinceStart >= nextDue_[i]) {
                nextDue_[i] += rule.period;
                fire(rule, nullptr, actions);
            }
        } else if (rule.trigger == Rule::Trigger::at && nextDue_[i].count() >= 0 && sinceStart >= nextDue_[i]) {
            // The mark is -1 and not 0 because at 0ms is a valid time.
            nextDue_[i] = milliseconds(-1); // once
            actions.note("timeline on line " + std::to_string(rule.line));
            actions.command(rule.command);
        }
    }
}

} // namespace padlinkkit
