// SPDX-License-Identifier: MIT
#include "common/trafficView.h"

#include <cstdio>

#include "common/console.h"

namespace padlinktool {

namespace {

using padlinkkit::Frame;

// Turns chunks of traffic into text for one output callback, as a hex dump, as frames or as plain
// text. show, note, showHeld and holding take mutex_, and the private helpers count on it being
// held. Parsers, text decoders and last stamps exist once per direction, at the index given here,
// because a frame or character can be split over chunks of one direction; the clock and the open
// line are shared by both.
size_t indexOf(Direction direction)
{
    return direction == Direction::received ? 0 : 1;
}

std::string frameLine(const std::string& stamp, Direction direction, const Frame& frame)
{
    char head[128];
    // A frame with a wrong check byte gets only this line, with both values; its payload is not
    // dumped.
    if (!frame.checkOk) {
        std::snprintf(head, sizeof head, "[%s] %s frame #%u CHECK BYTE WRONG: got 0x%02x, want 0x%02x\n",
                      stamp.c_str(), directionName(direction), frame.sequence, frame.check, frame.expected);
        return head;
    }
    std::snprintf(head, sizeof head, "[%s] %s frame #%u ok, %zu payload bytes\n", stamp.c_str(),
                  directionName(direction), frame.sequence, frame.payload.size());
    return head + hexDump(frame.payload.data(), frame.payload.size());
}

} // namespace

const char* directionName(Direction direction)
{
    return direction == Direction::received ? "RX" : "TX";
}

TrafficView::TrafficView(const TrafficViewOptions& options, Output output, Moment start)
    : options_(options),
      output_(std::move(output)),
      texts_{TerminalText(options.utf8, options.colour), TerminalText(options.utf8, options.colour)}
{
    // The hex and frames views are stamped even when no form was chosen, hence the fallback. The
    // text view looks at options_.stamps itself to tell whether stamps were asked for.
    clock_.emplace(options.stamps.value_or(StampForm::timeOfDay), start);
}

std::string TrafficView::stampOf(const Moment& when)
{
    // In the delta form each call moves the point the next stamp counts from, so call this once
    // per chunk or note, with mutex_ held.
    return clock_->stamp(when);
}

void TrafficView::show(Direction direction, const uint8_t* bytes, size_t size, const Moment& when)
{
    // Needs no lock, since options_ is const. A chunk dropped here takes no stamp and so does not
    // affect the next delta.
    if (size == 0 || options_.show == "none")
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool textUnstamped = options_.show == "text" && !options_.stamps;
    if (textUnstamped && direction == Direction::sent)
        return; // the user sees what they typed
    const std::string stamp = textUnstamped ? "" : stampOf(when);
    if (options_.show == "text") {
        // Kept so that showHeld can later stamp a character left unfinished by this chunk.
        lastStamps_[indexOf(direction)] = stamp;
        showText(direction, texts_[indexOf(direction)].take(bytes, size), stamp);
    } else if (options_.show == "frames") {
        showFrames(direction, bytes, size, stamp);
    } else {
        // Any other value of show ends up here, not only "hex".
        showHex(direction, bytes, size, stamp);
    }
}

void TrafficView::note(const std::string& text, const Moment& when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line;
    if (openLine_)
        line += '\n';
    // The line break above ended the open text line, so the next text has to start with a fresh
    // stamp, even in the same direction.
    openLine_.reset();
    output_(line + "[" + stampOf(when) + "] " + text + "\n");
}

void TrafficView::showHex(Direction direction, const uint8_t* bytes, size_t size, const std::string& stamp)
{
    char head[96];
    std::snprintf(head, sizeof head, "[%s] %s %zu bytes\n", stamp.c_str(), directionName(direction), size);
    std::string shown = head + hexDump(bytes, size);
    if (direction == Direction::received) { // what is sent was made whole here, or is the host's to check
        // The parser lives on between chunks, so a frame is reported under the chunk that
        // completes it. Its line is added below the dump, and both go out in one output_ call.
        parsers_[0].feed(bytes, size, [&](const Frame& frame) {
            char line[96];
            if (frame.checkOk)
                std::snprintf(line, sizeof line, "  frame #%u ok, %zu payload bytes\n", frame.sequence,
                              frame.payload.size());
            else
                std::snprintf(line, sizeof line, "  frame #%u CHECK BYTE WRONG: got 0x%02x, want 0x%02x\n",
                              frame.sequence, frame.check, frame.expected);
            shown += line;
        });
    }
    output_(shown);
}

void TrafficView::showFrames(Direction direction, const uint8_t* bytes, size_t size, const std::string& stamp)
{
    padlinkkit::FrameParser& parser = parsers_[indexOf(direction)];
    // skipped() is a running total, so this chunk's share is the difference: 10 before and 13
    // after is reported as 3 bytes.
    const uint64_t skippedBefore = parser.skipped();
    std::string shown;
    parser.feed(bytes, size, [&](const Frame& frame) { shown += frameLine(stamp, direction, frame); });
    if (parser.skipped() > skippedBefore) {
        char line[96];
        std::snprintf(line, sizeof line, "[%s] %s %llu bytes outside frames\n", stamp.c_str(),
                      directionName(direction), static_cast<unsigned long long>(parser.skipped() - skippedBefore));
        shown += line;
    }
    // A chunk that neither completes a frame nor skips bytes prints nothing, but show has already
    // taken its stamp, so the next delta counts from it.
    if (!shown.empty())
        output_(shown);
}

// Without stamps the text passes as it is. With them, each line starts with
// its stamp (that of the chunk its first character came in) and direction;
// a line of the other direction still open is ended first.
void TrafficView::showText(Direction direction, const std::string& text, const std::string& stamp)
{
    // Happens when a chunk holds nothing but the start of a character, which TerminalText keeps
    // back.
    if (text.empty())
        return;
    if (!options_.stamps) {
        output_(text);
        return;
    }
    std::string shown;
    if (openLine_ && *openLine_ != direction) {
        shown += '\n';
        openLine_.reset();
    }
    const std::string head = "[" + stamp + "] " + directionName(direction) + " ";
    // "ab\ncd" received with stamp T becomes "[T] RX ab" and "[T] RX cd". The second line stays
    // open, so a later "e\n" from the same direction continues it without a new head.
    for (const char c : text) {
        if (!openLine_) {
            shown += head;
            openLine_ = direction;
        }
        shown += c;
        if (c == '\n')
            openLine_.reset();
    }
    output_(shown);
}

bool TrafficView::showHeld()
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool shown = false;
    for (const Direction direction : {Direction::received, Direction::sent}) {
        TerminalText& text = texts_[indexOf(direction)];
        if (options_.show != "text" || !text.holding())
            continue;
        // Uses the stamp of the last chunk instead of asking the clock, so showing held bytes does
        // not shift the next delta.
        showText(direction, text.finish(), lastStamps_[indexOf(direction)]);
        shown = true;
    }
    return shown;
}

bool TrafficView::holding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.show == "text" && (texts_[0].holding() || texts_[1].holding());
}

void TrafficView::finish()
{
    // showHeld takes mutex_ itself. Locking it here as well would deadlock, as std::mutex is not
    // recursive.
    showHeld();
}

} // namespace padlinktool
