// SPDX-License-Identifier: MIT
#pragma once
// padlink's capture format (version 1): JSON Lines, one JSON object a line.
// The first line says what the file is:
//   {"format":"padlink capture","version":1,"device":"/dev/ttyUSB0","started":"2026-12-18T05:14:03.123Z","by":"padlink tap"}
// Then one line a chunk, in the order the chunks were taken:
//   {"t":0.012345,"dir":"tx","data":"AT\r\n"}
//   {"t":0.013803,"dir":"rx","data":"OK\r\n"}
// `t` is seconds since `started`; `dir` is "tx" for the host's bytes to the
// device and "rx" for the device's to the host; `data` holds one character a
// byte, U+0000 to U+00FF, written as ASCII with escapes (\u00a5 for 0xa5).
// A line may instead carry an `event` ("device gone", "device back") for the
// reader. Readers ignore keys they do not know; a version they do not know
// is refused.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/stampClock.h"
#include "common/trafficView.h"

namespace padlinktool {

constexpr int kCaptureVersion = 1;

struct CaptureRecord {
    double seconds = 0;          ///< since the capture started
    Direction direction = Direction::received;
    std::vector<uint8_t> bytes;  ///< empty for an event
    std::string event;           ///< empty for a chunk
    size_t line = 0;             ///< in the file, from 1
};

struct Capture {
    std::string device;
    std::string started;
    std::string by;
    std::vector<CaptureRecord> records;
};

/// A capture file that cannot be read, with its name and line in what().
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a capture file; throws CaptureError ("FILE line N: what is wrong").
Capture readCapture(const std::string& path);
/// The same from a stream, named `name` in errors.
Capture readCapture(std::istream& lines, const std::string& name);

/// One record's line, without its line end.
std::string captureLine(double seconds, Direction direction, const uint8_t* bytes, size_t size);

/// Writes a capture as the traffic passes: each record goes to the file in
/// one write as it comes, from any thread. A write that fails is said at once
/// on standard error, and nothing more is recorded.
class CaptureWriter {
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    /// Creates `path` (or empties it) and writes the first line; false, with
    /// the reason on standard error, when it cannot. `by`: the program that records.
    bool open(const std::string& path, const std::string& device, const std::string& by, const Moment& start);
    bool isOpen() const { return fd_ >= 0; }

    void record(Direction direction, const uint8_t* bytes, size_t size, const Moment& when);
    void recordEvent(const std::string& event, const Moment& when);

    /// Closes the file; false when any write or the close failed (said).
    bool close();
    bool failed() const { return failed_; }

private:
    void writeLine(const std::string& line); // under mutex_
    double secondsAt(const Moment& when);

    std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
    std::chrono::steady_clock::time_point start_;
    double last_ = 0; // seconds of the record written last
    bool failed_ = false;
};

} // namespace padlinktool
