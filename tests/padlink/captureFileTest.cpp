// SPDX-License-Identifier: MIT
// The capture format: a capture written as traffic passes and read back
// whole (every byte value, both directions, times and events), readable as
// text, and files that are not captures refused with their line named.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/captureFile.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/pty.h"

using padlinktool::Capture;
using padlinktool::CaptureError;
using padlinktool::CaptureWriter;
using padlinktool::Direction;
using padlinktool::Moment;
using testsupport::contentOf;
using testsupport::TempDir;

namespace {

// Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
// so the file is complete before a reader opens it.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Moves both clocks by the same amount, so the two halves of a moment never disagree about the
// time that passed.
Moment later(const Moment& start, int milliseconds)
{
    return {start.wall + std::chrono::milliseconds(milliseconds), start.steady + std::chrono::milliseconds(milliseconds)};
}

} // namespace

TEST(PadlinkCaptureFile, WritesEveryByteAndReadsItBack)
{
    TempDir dir;
    const std::string path = dir.file("capture.jsonl");
    const Moment start = Moment::now();
    const std::vector<uint8_t> all = testsupport::allByteValues();
    // Holds what JSON has to escape: CR, LF, double quotes and a backslash.
    const std::string request = "AT\r\n\"quoted\" \\";
    {
        // The writer lives only in this block, and close() must report success, so the checks
        // below read a finished file.
        CaptureWriter writer;
        ASSERT_TRUE(writer.open(path, "/dev/ttyUSB0", "padlink test", start));
        writer.record(Direction::sent, reinterpret_cast<const uint8_t*>(request.data()), request.size(), later(start, 5));
        writer.record(Direction::received, all.data(), all.size(), later(start, 12));
        writer.recordEvent("device gone", later(start, 20));
        ASSERT_TRUE(writer.close());
    }
    const std::string text = contentOf(path);
    // A person reads it: one line a record, ASCII only, text as text.
    EXPECT_EQ(testsupport::countOf(text, "\n"), 4) << text;
    // The received bytes include 0x80 and 0xff, so either would turn up here if written raw. UTF-8
    // would not pass either: U+0080 becomes C2 80, which still holds 0x80.
    EXPECT_EQ(text.find_first_of(std::string("\x80\xff", 2)), std::string::npos);
    // In the raw string the backslashes are the file's own JSON escapes. The 5 ms given to later()
    // appear as 0.005000 seconds.
    EXPECT_NE(text.find(R"({"t":0.005000,"dir":"tx","data":"AT\r\n\"quoted\" \\"})"), std::string::npos) << text;

    const Capture capture = padlinktool::readCapture(path);
    EXPECT_EQ(capture.device, "/dev/ttyUSB0");
    EXPECT_EQ(capture.by, "padlink test");
    ASSERT_EQ(capture.records.size(), 3u);
    EXPECT_EQ(capture.records[0].direction, Direction::sent);
    EXPECT_EQ(std::string(capture.records[0].bytes.begin(), capture.records[0].bytes.end()), request);
    EXPECT_DOUBLE_EQ(capture.records[0].seconds, 0.005);
    EXPECT_EQ(capture.records[1].direction, Direction::received);
    EXPECT_EQ(capture.records[1].bytes, all);
    EXPECT_EQ(capture.records[1].line, 3u);
    EXPECT_EQ(capture.records[2].event, "device gone");
}

// A record that cannot be written is said at once, and the writer knows it.
TEST(PadlinkCaptureFile, SaysAtOnceWhenItCannotWrite)
{
    // /dev/full opens normally and fails on writing, so open() can return false here only if it
    // already pushes data out. The capture of standard error must exist before that, or the
    // message would be missed.
    testsupport::StderrCapture errors;
    CaptureWriter writer;
    EXPECT_FALSE(writer.open("/dev/full", "/dev/ttyUSB0", "padlink test", Moment::now()));
    EXPECT_NE(errors.text().find("cannot write the record /dev/full: No space left on device"), std::string::npos)
        << errors.text();
}

namespace {

struct BadFile {
    const char* name;
    std::string content;
    std::string error; // what the message says after the file's name
};

const std::string kHeader = R"({"format":"padlink capture","version":1,"device":"/dev/ttyS0"})" "\n";

const BadFile kBadFiles[] = {
    {"Empty", "", " is empty"},
    {"NotJson", kHeader + R"({"t":0,"dir":"rx","data":"a"})" "\n" "not json\n", " line 3: not a JSON object"},
    {"NotACapture", R"({"format":"something else","version":1})" "\n", " line 1: not a padlink capture"},
    {"NewerVersion", R"({"format":"padlink capture","version":2})" "\n", " line 1: capture version 2 is not one"},
    {"BadDirection", kHeader + R"({"t":0,"dir":"up","data":"a"})" "\n", " line 2: \"dir\" must be"},
    {"NoData", kHeader + R"({"t":0,"dir":"rx"})" "\n", " line 2: \"data\" must be a string"},
    {"BeyondAByte", kHeader + R"({"t":0,"dir":"rx","data":"ok\u0100"})" "\n", " line 2: \"data\" holds a character beyond U+00FF, at its byte 2"},
    {"TimeBackwards", kHeader + "\n" R"({"t":2,"dir":"rx","data":"a"})" "\n" R"({"t":1,"dir":"rx","data":"b"})" "\n",
     " line 4: \"t\" 1 is earlier than the line before"},
    {"NegativeTime", kHeader + R"({"t":-1,"dir":"rx","data":"a"})" "\n", " line 2: \"t\" must be a number of seconds"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const BadFile& file, std::ostream* out)
{
    *out << file.name;
}

class PadlinkBadCapture : public ::testing::TestWithParam<BadFile> {};

} // namespace

TEST_P(PadlinkBadCapture, IsRefusedWithItsLine)
{
    TempDir dir;
    const std::string path = dir.file("bad.jsonl");
    writeFile(path, GetParam().content);
    try {
        padlinktool::readCapture(path);
        FAIL() << "read as a capture";
    } catch (const CaptureError& error) {
        // rfind with position 0 tests for a prefix: the message must begin with the path and the
        // expected text, but may go on after it.
        EXPECT_EQ(std::string(error.what()).rfind(path + GetParam().error, 0), 0u) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PadlinkBadCapture, ::testing::ValuesIn(kBadFiles),
                         [](const auto& param) { return std::string(param.param.name); });
