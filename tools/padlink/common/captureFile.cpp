// SPDX-License-Identifier: MIT
#include "common/captureFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <time.h>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/printable.h"

namespace padlinktool {

namespace {

// `bytes` as a JSON string of one character a byte, all ASCII.
std::string jsonBytes(const uint8_t* bytes, size_t size)
{
    std::string text = "\"";
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = bytes[i];
        switch (byte) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                text += static_cast<char>(byte);
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                text += escaped;
            }
        }
    }
    return text + "\"";
}

// "2026-12-18T05:14:03.123Z"
std::string utcText(std::chrono::system_clock::time_point wall)
{
    using namespace std::chrono;
    // Cut to whole milliseconds, not rounded: 3.9996 s gives 03.999, so the fraction never has to
    // carry into the seconds.
    const auto sinceEpoch = duration_cast<milliseconds>(wall.time_since_epoch());
    const time_t seconds = static_cast<time_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Continues over strftime's terminator: the date and time take 19 characters, so the
    // milliseconds start at text + 19.
    std::snprintf(text + length, sizeof text - length, ".%03lldZ", static_cast<long long>(sinceEpoch.count() % 1000));
    return text;
}

// Reads one capture file line by line, naming the line of anything wrong.
class CaptureReader {
public:
    explicit CaptureReader(std::string path) : path_(std::move(path)) {}

    Capture read(std::istream& file)
    {
        Capture capture;
        bool headed = false;
        for (std::string text; std::getline(file, text);) {
            // Counted before the blank-line check, so that the number in an error matches the line
            // in the file even when blank lines were skipped.
            ++line_;
            if (text.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            const nlohmann::json object = parse(text);
            if (!headed) {
                readHeader(object, capture);
                headed = true;
            } else {
                capture.records.push_back(readRecord(object));
            }
        }
        // getline ends the loop on a read error as it does at the end of the file. Without this
        // check a capture cut short by an error would pass for a whole one, or be reported as
        // empty.
        if (file.bad())
            throw CaptureError("cannot read the capture " + printable(path_) + ": " + std::strerror(errno));
        if (!headed)
            throw CaptureError(printable(path_) + " is empty: a capture starts with a line {\"format\":\"padlink capture\",...}");
        return capture;
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        throw CaptureError(printable(path_) + " line " + std::to_string(line_) + ": " + what);
    }

    nlohmann::json parse(const std::string& text) const
    {
        // The last argument turns the parser's exceptions off: bad text comes back as a discarded
        // value, which fail() can then report with the file and line.
        nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
        if (object.is_discarded())
            fail("not a JSON object (each line of a capture is one)");
        if (!object.is_object())
            fail("not a JSON object but " + std::string(object.type_name()));
        return object;
    }

    void readHeader(const nlohmann::json& object, Capture& capture) const
    {
        const auto format = object.find("format");
        if (format == object.end() || *format != "padlink capture")
            fail("not a padlink capture: its first line must carry \"format\":\"padlink capture\"");
        const auto version = object.find("version");
        // A missing version is refused like one of the wrong type; 1.0 is refused too, since the
        // parser holds it as a floating-point number.
        if (version == object.end() || !version->is_number_integer())
            fail("the capture's \"version\" must be a whole number");
        if (version->get<long long>() != kCaptureVersion)
            fail("capture version " + version->dump() + " is not one this padlink reads (it reads version " +
                 std::to_string(kCaptureVersion) + ")");
        // These three describe the capture and may be absent, which leaves them empty; present but
        // not a string, they are an error.
        capture.device = textOf(object, "device");
        capture.started = textOf(object, "started");
        capture.by = textOf(object, "by");
    }

    std::string textOf(const nlohmann::json& object, const char* key) const
    {
        const auto value = object.find(key);
        if (value == object.end())
            return "";
        if (!value->is_string())
            fail(std::string("\"") + key + "\" must be a string");
        return value->get<std::string>();
    }

    CaptureRecord readRecord(const nlohmann::json& object)
    {
        CaptureRecord record;
        record.line = line_;
        const auto seconds = object.find("t");
        // The order of the tests matters: get<double>() throws the JSON library's own exception on
        // a value that is not a number, so is_number() has to come first.
        if (seconds == object.end() || !seconds->is_number() || !std::isfinite(seconds->get<double>()) ||
            seconds->get<double>() < 0)
            fail("\"t\" must be a number of seconds, 0 or more");
        record.seconds = seconds->get<double>();
        // Equal times pass: 0.5 after 0.5 is fine, 0.4 after 0.5 is not.
        // CaptureWriter::secondsAt() keeps to this rule when writing.
        if (record.seconds < lastSeconds_)
            fail("\"t\" " + seconds->dump() + " is earlier than the line before (records come in order)");
        // Set before the event return below, so events and chunks share one time order.
        lastSeconds_ = record.seconds;
        record.event = textOf(object, "event");
        // An event line ends here: its "dir" and "data" are not looked at, and direction keeps its
        // default. An empty "event" counts as none, so such a line still needs both.
        if (!record.event.empty())
            return record;
        const std::string direction = textOf(object, "dir");
        if (direction != "rx" && direction != "tx")
            fail("\"dir\" must be \"rx\" (from the device) or \"tx\" (from the host)");
        record.direction = direction == "rx" ? Direction::received : Direction::sent;
        const auto data = object.find("data");
        if (data == object.end() || !data->is_string())
            fail("\"data\" must be a string of the chunk's bytes");
        record.bytes = bytesOf(data->get<std::string>());
        return record;
    }

    // The JSON string came as UTF-8: each character U+0000..U+00FF is a byte.
    std::vector<uint8_t> bytesOf(const std::string& text) const
    {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < text.size(); ++i) {
            const auto lead = static_cast<uint8_t>(text[i]);
            if (lead < 0x80) {
                bytes.push_back(lead);
                continue;
            }
            if ((lead == 0xc2 || lead == 0xc3) && i + 1 < text.size()) {
                // The lead byte gives the top two bits and the next byte the lower six. For
                // U+00A5, stored as c2 a5, that is 0x80 | 0x25 = 0xa5; for U+00FF, stored as c3
                // bf, 0xc0 | 0x3f = 0xff.
                bytes.push_back(static_cast<uint8_t>(((lead & 0x1f) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3f)));
                ++i;
                continue;
            }
            fail("\"data\" holds a character beyond U+00FF, at its byte " + std::to_string(bytes.size()) +
                 ": each character stands for one byte, \\u0000 to \\u00ff");
        }
        return bytes;
    }

    const std::string path_;
    // Together with lastSeconds_ this belongs to one pass over one file, so each readCapture()
    // makes a new reader.
    size_t line_ = 0;
    double lastSeconds_ = 0;
};

} // namespace

Capture readCapture(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw CaptureError("cannot read the capture " + printable(path) + ": " + std::strerror(errno));
    return CaptureReader(path).read(file);
}

Capture readCapture(std::istream& lines, const std::string& name)
{
    return CaptureReader(name).read(lines);
}

std::string captureLine(double seconds, Direction direction, const uint8_t* bytes, size_t size)
{
    char head[64];
    // Rounding to microseconds cannot reverse two times, so records that were in order stay in
    // order as text.
    std::snprintf(head, sizeof head, "{\"t\":%.6f,\"dir\":\"%s\",\"data\":", seconds,
                  direction == Direction::received ? "rx" : "tx");
    return head + jsonBytes(bytes, size) + "}";
}

CaptureWriter::~CaptureWriter()
{
    // Closes without reporting an error; a caller who needs to know whether the end was written
    // calls close() first, which leaves nothing to do here.
    if (fd_ >= 0)
        ::close(fd_);
}

bool CaptureWriter::open(const std::string& path, const std::string& device, const std::string& by,
                         const Moment& start)
{
    // An existing file loses its contents here, before the first line is written. O_CLOEXEC keeps
    // the descriptor out of programs this process starts.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        printError("cannot write the record %s: %s", printable(path).c_str(), std::strerror(errno));
        return false;
    }
    path_ = path;
    // Record times are measured on the steady clock and only the header carries wall time, so
    // setting the system clock during a capture does not shift "t".
    start_ = start.steady;
    // Written by hand for the keys' order, which a person reads.
    std::lock_guard<std::mutex> lock(mutex_);
    // With the replace handler, text that is not valid UTF-8, such as an odd device path, gets
    // replacement characters; the default handler would throw.
    const auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
    writeLine("{\"format\":\"padlink capture\",\"version\":" + std::to_string(kCaptureVersion) +
              ",\"device\":" + quoted(device) + ",\"started\":\"" + utcText(start.wall) + "\",\"by\":" + quoted(by) +
              "}");
    return !failed_;
}

// Under mutex_. Records come in order: a chunk taken on one thread a hair
// before the one recorded last on another is given that one's time.
double CaptureWriter::secondsAt(const Moment& when)
{
    // With 2.000100 recorded last, a chunk taken at 2.000080 is written as 2.000100. As last_
    // starts at 0, a moment before the start becomes 0, never a negative time the reader would
    // refuse.
    last_ = std::max(last_, std::chrono::duration<double>(when.steady - start_).count());
    return last_;
}

void CaptureWriter::record(Direction direction, const uint8_t* bytes, size_t size, const Moment& when)
{
    if (fd_ < 0 || size == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The time is settled and the line written under one lock; otherwise another thread could
    // write a later time in between and break the order.
    writeLine(captureLine(secondsAt(when), direction, bytes, size));
}

void CaptureWriter::recordEvent(const std::string& event, const Moment& when)
{
    if (fd_ < 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    char head[48];
    std::snprintf(head, sizeof head, "{\"t\":%.6f,\"event\":", secondsAt(when));
    // The event must not be empty: readRecord() would take the line for a chunk and refuse it for
    // its missing "dir".
    writeLine(head + nlohmann::json(event).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}");
}

void CaptureWriter::writeLine(const std::string& line)
{
    const std::string whole = line + "\n";
    // write() may take only part of the line: if 60 of 100 bytes went out, the next turn sends the
    // other 40. Once failed_ is set the loop does not start, so later records are dropped without
    // another message.
    for (size_t done = 0; !failed_ && done < whole.size();) {
        const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) { // a full disk must not stop the traffic, but a record with holes must not pass for whole
            printError("cannot write the record %s: %s; the traffic is no longer recorded (it goes on)",
                       printable(path_).c_str(), n < 0 ? std::strerror(errno) : "nothing was written");
            failed_ = true;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

bool CaptureWriter::close()
{
    // Calling this again is harmless and gives the same answer as before.
    if (fd_ < 0)
        return !failed_;
    const int fd = fd_;
    // Cleared before the descriptor is closed, so that the destructor cannot close the same number
    // again after it may have been given to another file.
    fd_ = -1;
    // Some file systems report a failed write only at close, so success is not certain before
    // this.
    if (::close(fd) != 0) {
        printError("cannot write the record %s: %s; its end may be missing", printable(path_).c_str(),
                   std::strerror(errno));
        failed_ = true;
    }
    return !failed_;
}

} // namespace padlinktool
