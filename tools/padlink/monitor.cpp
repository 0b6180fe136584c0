// padlink monitor DEVICE: shows what arrives (a hex dump with frames checked,
// the text, or only the frames), optionally logs it raw, and sends what the
// user types. When the device goes away it waits for the link to reopen it.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "commands.h"
#include "console.h"
#include "frame.h"
#include "link.h"

namespace padlinktool {
namespace {

using padlinkkit::Frame;

// Lines of standard input, read with read(2) so that lines that arrived
// together are all seen at once: a stream (std::cin) would hold the later
// ones in its buffer, where poll cannot see them. A line may hold at most
// kMaxLineBytes: input without line ends (a binary file, /dev/zero) must not
// fill the memory, and a longer line is dropped up to its line end.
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
    Result next(std::string& line, int waitMs)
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

private:
    void append(const char* bytes, size_t size)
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

    size_t lineLength() const { return pending_.size() - start_; }

    // A whole line, or tooLong when the line in the making grew over the limit.
    std::optional<Result> take(std::string& line)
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

    // The last line when the input ended without a line end.
    Result takeRest(std::string& line)
    {
        if (lineLength() == 0)
            return Result::end;
        line.assign(pending_, start_, std::string::npos);
        drop();
        return line.size() <= kMaxLineBytes ? Result::line : Result::tooLong;
    }

    void drop()
    {
        pending_.clear();
        start_ = searched_ = 0;
    }

    const int stopFd_;
    std::string pending_;
    size_t start_ = 0;      ///< where the next line starts in pending_
    size_t searched_ = 0;   ///< pending_ holds no line end before this
    bool skipping_ = false; ///< dropping input up to the next line end
    bool ended_ = false;
};

// "a5 01 ff", "A501FF" or "0xa5,0x01": whitespace, commas and 0x prefixes are separators.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes, std::string& bad)
{
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            bad = std::string(1, c);
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        bad = "odd number of hex digits";
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// Received text: printable ASCII, tabs and line ends as they are, every other
// byte as \xNN, so that control bytes cannot steer the terminal and binary
// bytes stay readable.
std::string visibleText(const uint8_t* data, size_t size)
{
    std::string text;
    char escaped[8];
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte >= 0x20 && byte < 0x7f) {
            text += static_cast<char>(byte);
        } else if (byte == '\n' || byte == '\r' || byte == '\t') {
            text += static_cast<char>(byte);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string frameLine(const char* direction, const Frame& frame)
{
    char head[96];
    if (!frame.checkOk) {
        std::snprintf(head, sizeof head, "[%s] %s frame #%u CHECK BYTE WRONG: got 0x%02x, want 0x%02x\n",
                      timeStamp().c_str(), direction, frame.sequence, frame.check, frame.expected);
        return head;
    }
    std::snprintf(head, sizeof head, "[%s] %s frame #%u ok, %zu payload bytes\n", timeStamp().c_str(), direction,
                  frame.sequence, frame.payload.size());
    return head + hexDump(frame.payload.data(), frame.payload.size());
}

// What arrives, shown the chosen way and logged raw. Runs on the link's
// reader thread.
class ReceivedView {
public:
    ReceivedView(Console& console, const std::string& show, int logFd)
        : console_(console), show_(show), logFd_(logFd)
    {
    }

    void onBytes(const char* data, int length)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        const auto size = static_cast<size_t>(length);
        log(bytes, size);
        if (show_ == "text")
            console_.print("%s", visibleText(bytes, size).c_str());
        else if (show_ == "frames")
            showFrames(bytes, size);
        else
            showHex(bytes, size);
    }

private:
    void log(const uint8_t* bytes, size_t size)
    {
        for (size_t done = 0; logFd_ >= 0 && done < size;) {
            const ssize_t n = ::write(logFd_, bytes + done, size - done);
            if (n <= 0)
                return; // a full disk must not stop the display
            done += static_cast<size_t>(n);
        }
    }

    void showHex(const uint8_t* bytes, size_t size)
    {
        console_.print("[%s] RX %zu bytes\n%s", timeStamp().c_str(), size, hexDump(bytes, size).c_str());
        parser_.feed(bytes, size, [&](const Frame& frame) {
            if (frame.checkOk)
                console_.print("  frame #%u ok, %zu payload bytes\n", frame.sequence, frame.payload.size());
            else
                console_.print("  frame #%u CHECK BYTE WRONG: got 0x%02x, want 0x%02x\n", frame.sequence,
                               frame.check, frame.expected);
        });
    }

    void showFrames(const uint8_t* bytes, size_t size)
    {
        const uint64_t skippedBefore = parser_.skipped();
        parser_.feed(bytes, size, [&](const Frame& frame) { console_.print("%s", frameLine("RX", frame).c_str()); });
        if (parser_.skipped() > skippedBefore)
            console_.print("[%s] RX %llu bytes outside frames\n", timeStamp().c_str(),
                           static_cast<unsigned long long>(parser_.skipped() - skippedBefore));
    }

    Console& console_;
    const std::string show_;
    const int logFd_;
    padlinkkit::FrameParser parser_;
};

// Follows the link's port: says when the device went away and when the link
// has it again.
class DeviceWatch {
public:
    DeviceWatch(Console& console, const std::string& device) : console_(console), device_(device) {}

    // True while the port is open.
    bool present()
    {
        const bool open = linkIsOpen();
        if (present_ && !open)
            console_.print("[%s] device gone, waiting for it (the link reopens %s when it returns)\n",
                           timeStamp().c_str(), device_.c_str());
        else if (!present_ && open)
            console_.print("[%s] device back: %s is open again\n", timeStamp().c_str(), device_.c_str());
        present_ = open;
        return open;
    }

private:
    Console& console_;
    const std::string device_;
    bool present_ = true;
};

// Turns a typed line into the bytes to send; false (with the reason shown)
// when it cannot be sent.
class LineEncoder {
public:
    explicit LineEncoder(const MonitorOptions& options) : options_(options) {}

    bool encode(const std::string& line, std::vector<uint8_t>& bytes)
    {
        bytes.clear();
        if (options_.hexInput) {
            std::string bad;
            if (!parseHex(line, bytes, bad)) {
                printError("bad hex input '%s': %s; line not sent", line.c_str(), bad.c_str());
                return false;
            }
        } else {
            bytes.assign(line.begin(), line.end());
            if (!options_.frameInput)
                appendLineEnd(bytes);
        }
        if (options_.frameInput)
            return wrapInFrame(bytes);
        if (options_.hexInput)
            warnOfWrongCheckByte(bytes);
        return true;
    }

private:
    void appendLineEnd(std::vector<uint8_t>& bytes) const
    {
        if (options_.eol != "lf")
            bytes.push_back('\r');
        if (options_.eol != "cr")
            bytes.push_back('\n');
    }

    bool wrapInFrame(std::vector<uint8_t>& bytes)
    {
        if (bytes.size() > padlinkkit::kMaxFramePayload) {
            printError("a frame carries at most %zu payload bytes, this line has %zu; line not sent",
                       padlinkkit::kMaxFramePayload, bytes.size());
            return false;
        }
        std::vector<uint8_t> frame;
        padlinkkit::appendFrame(frame, sequence_++, bytes.data(), bytes.size());
        bytes.swap(frame);
        return true;
    }

    // A typed frame with a wrong check byte goes out as typed (testing how a
    // peripheral takes bad frames is legitimate), but not unannounced.
    static void warnOfWrongCheckByte(const std::vector<uint8_t>& bytes)
    {
        if (!padlinkkit::isOneFrame(bytes.data(), bytes.size()))
            return;
        const uint8_t want = padlinkkit::frameCheck(bytes.data(), bytes.size());
        if (bytes.back() != want)
            printError("warning: this frame's check byte is 0x%02x, want 0x%02x; sending it anyway", bytes.back(),
                       want);
    }

    const MonitorOptions& options_;
    uint32_t sequence_ = 0;
};

void showSent(Console& console, const std::string& show, const std::vector<uint8_t>& bytes)
{
    if (show == "text")
        return; // the user sees what they typed
    if (show == "frames" && padlinkkit::isOneFrame(bytes.data(), bytes.size())) {
        padlinkkit::FrameParser parser;
        parser.feed(bytes.data(), bytes.size(), [&](const Frame& frame) {
            console.print("%s", frameLine("TX", frame).c_str());
        });
        return;
    }
    console.print("[%s] TX %zu bytes\n%s", timeStamp().c_str(), bytes.size(),
                  hexDump(bytes.data(), bytes.size()).c_str());
}

// A typed line on its way out; what is left of it waits while the device is away.
struct Outgoing {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    bool empty() const { return sent >= bytes.size(); }
};

int openLog(const std::string& path)
{
    if (path.empty())
        return -1;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        printError("cannot write the log %s: %s", path.c_str(), std::strerror(errno));
    return fd;
}

} // namespace

int runMonitor(const MonitorOptions& options)
{
    const int logFd = openLog(options.logFile);
    if (!options.logFile.empty() && logFd < 0)
        return 2;
    Console console;
    ReceivedView view(console, options.show, logFd);
    std::string error;
    if (!startLink(options.device, [&](const char* data, int length) { view.onBytes(data, length); }, error)) {
        printError("%s", error.c_str());
        if (logFd >= 0)
            close(logFd);
        return 2;
    }
    console.print("monitoring %s at 1000000 baud 8N1; type %s, Ctrl-C or end of input stops\n",
                  options.device.c_str(), options.hexInput ? "hex bytes" : "text");

    int status = 0;
    InputLines input(interruptDescriptor());
    LineEncoder encoder(options);
    DeviceWatch watch(console, options.device);
    Outgoing outgoing;
    constexpr int kPassMs = 100;
    while (!interrupted()) {
        if (!watch.present()) {
            interruptedWithin(kPassMs);
            continue;
        }
        if (outgoing.empty()) {
            std::string line;
            const InputLines::Result got = input.next(line, kPassMs);
            if (got == InputLines::Result::end)
                break;
            if (got == InputLines::Result::none)
                continue;
            if (got == InputLines::Result::tooLong) {
                printError("line too long (over %zu bytes), not sent", InputLines::kMaxLineBytes);
                status = 1;
                continue;
            }
            if (!encoder.encode(line, outgoing.bytes)) {
                status = 1;
                continue;
            }
            outgoing.sent = 0;
        }
        size_t done = 0;
        const SendOutcome outcome =
            sendEvery(outgoing.bytes.data() + outgoing.sent, outgoing.bytes.size() - outgoing.sent, done);
        outgoing.sent += done;
        if (outcome == SendOutcome::deviceGone) {
            interruptedWithin(kPassMs); // the rest goes when it is back
            continue;
        }
        if (outcome == SendOutcome::failed) {
            printError("sending to %s failed (%zu of %zu bytes went out): %s", options.device.c_str(), outgoing.sent,
                       outgoing.bytes.size(), errno == EAGAIN ? "the line stayed blocked" : std::strerror(errno));
            status = 1;
        } else {
            showSent(console, options.show, outgoing.bytes);
        }
        outgoing = Outgoing{};
    }
    interruptedWithin(static_cast<int>(std::ceil(options.replyWaitSeconds * 1000))); // late replies
    stopLink();
    if (logFd >= 0)
        close(logFd);
    console.print("%smonitor stopped\n", options.show == "text" ? "\n" : "");
    return status;
}

} // namespace padlinktool
