// SPDX-License-Identifier: MIT
// The kit's frames and the virtual peripheral: framing across any chunking,
// counting of loss, reordering and corruption, answers and paced streaming.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "frame.h"
#include "peripheralRules.h"
#include "padLink/padLinkDriver.h"
#include "support/process.h"
#include "support/pty.h"
#include "virtualPeripheral.h"

using namespace padlinkkit;

namespace {

// Encodes one frame per sequence number, back to back in the order given, so a test writes gaps
// and swaps as plain lists. Payload bytes depend on the sequence; for sequence 0 the first one
// equals kFrameSync, which a parser must not mistake for the start of a frame.
std::vector<uint8_t> frames(std::initializer_list<uint32_t> sequences, size_t payload = 5)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> bytes(payload);
    for (uint32_t sequence : sequences) {
        for (size_t i = 0; i < payload; ++i)
            bytes[i] = static_cast<uint8_t>(sequence * 3 + i + kFrameSync); // sync bytes inside payloads too
        appendFrame(out, sequence, bytes.data(), bytes.size());
    }
    return out;
}

// Feeds the stream in pieces of `chunk` bytes to one parser, which has to carry unfinished frames
// from piece to piece. `chunk` must not be 0, or the loop would never advance. All the tallies,
// corrupt ones included, come from counter.count().
SequenceCounter countAll(const std::vector<uint8_t>& stream, size_t chunk)
{
    FrameParser parser;
    SequenceCounter counter;
    // The last piece is cut to what remains: 376 bytes in pieces of 7 make 53 full ones and one of
    // 5.
    for (size_t at = 0; at < stream.size(); at += chunk)
        parser.feed(stream.data() + at, std::min(chunk, stream.size() - at), [&](const Frame& f) { counter.count(f); });
    return counter;
}

} // namespace

TEST(Frame, EndsWithTheLibraryCheckByte)
{
    // Four different bytes in the sequence number make a wrong byte order visible: 0x04, the
    // lowest, must come first. The number fills bytes 1 to 4, which puts the payload length at
    // byte 5 and the payload from byte 6.
    const std::vector<uint8_t> frame = frames({0x01020304}, 3);
    ASSERT_EQ(frame.size(), 3 + kFrameOverhead);
    EXPECT_EQ(frame[0], kFrameSync);
    EXPECT_EQ(frame[1], 0x04); // little-endian sequence
    EXPECT_EQ(frame[5], 3);
    std::vector<char> copy(frame.begin(), frame.end());
    // The library function is given the whole frame's length, check byte included, and must return
    // the very value stored in that last byte.
    EXPECT_EQ(calculateCRC(copy.data(), static_cast<int>(copy.size())), frame.back());
}

TEST(FrameParser, SameFramesWhateverTheChunking)
{
    const std::vector<uint8_t> stream = frames({0, 1, 2, 3, 4, 5, 6, 7}, 40);
    // A frame here is 40 payload bytes plus 7 of overhead, so 47 delivers exactly one frame per
    // piece, the smaller sizes split headers and payloads, and 1024 hands over all 376 bytes at
    // once.
    for (size_t chunk : {1, 2, 7, 47, 1024}) {
        const SequenceCounter counter = countAll(stream, chunk);
        EXPECT_EQ(counter.frames, 8u) << chunk;
        EXPECT_EQ(counter.lost + counter.reordered + counter.corrupt, 0u) << chunk;
        // The byte tally covers whole frames, overhead included, so a clean stream adds up to its
        // own length.
        EXPECT_EQ(counter.bytes, stream.size()) << chunk;
    }
}

struct CountCase {
    const char* name;
    std::vector<uint8_t> stream;
    // The expected tallies, in the order in which the cases below list them.
    uint64_t frames, lost, reordered, corrupt;
};

class SequenceCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(SequenceCounting, CountsWhatHappened)
{
    // Pieces of 3 bytes are shorter than any frame, so each case also crosses piece boundaries.
    const SequenceCounter c = countAll(GetParam().stream, 3);
    EXPECT_EQ(c.frames, GetParam().frames);
    EXPECT_EQ(c.lost, GetParam().lost);
    EXPECT_EQ(c.reordered, GetParam().reordered);
    EXPECT_EQ(c.corrupt, GetParam().corrupt);
}

// Flips one bit of the byte at `at`, which must lie inside the stream. The stream is taken by
// value, so the caller's bytes stay as they were.
std::vector<uint8_t> corrupted(std::vector<uint8_t> stream, size_t at)
{
    stream[at] ^= 0x40;
    return stream;
}

std::vector<uint8_t> withNoise(std::vector<uint8_t> stream)
{
    // Offset 12 is the end of the first frame only while frames() uses its default payload: 5
    // bytes plus 7 of overhead.
    stream.insert(stream.begin() + 12, {0x00, 0x11, 0x22}); // between the first two frames
    return stream;
}

// Gap: after 1 comes 4, so 2 and 3 are lost. Swapped: 2 arriving after 0 makes 1 lost, and the
// late 1 then counts as reordered without taking that loss back. PayloadBitFlip: offset 12 + 8 is
// the third payload byte of the second frame, which counts as corrupt and, because 2 then follows
// 0, as lost too. Noise between frames is skipped and counts as nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceCounting,
    ::testing::Values(CountCase{"InOrder", frames({0, 1, 2}), 3, 0, 0, 0},
                      CountCase{"Gap", frames({0, 1, 4, 5}), 4, 2, 0, 0},
                      CountCase{"Swapped", frames({0, 2, 1, 3}), 4, 1, 1, 0},
                      CountCase{"PayloadBitFlip", corrupted(frames({0, 1, 2}), 12 + 8), 2, 1, 0, 1},
                      CountCase{"NoiseBetweenFrames", withNoise(frames({0, 1})), 2, 0, 0, 0}),
    [](const ::testing::TestParamInfo<CountCase>& param) { return std::string(param.param.name); });

namespace {

// The host's end of the peripheral's terminal, opened raw like the link does.
int openHostSide(const VirtualPeripheral& peripheral)
{
    // O_NONBLOCK makes a read with no data return at once, which the polling loops below rely on;
    // O_NOCTTY keeps the terminal from becoming the test's controlling one. The caller closes the
    // descriptor.
    const int fd = open(peripheral.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw{};
    tcgetattr(fd, &raw);
    // Raw mode switches off echo, line buffering and newline translation, any of which would alter
    // or hold back binary frames.
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    return fd;
}

// Polls the terminal until `wanted` frames were counted or waitUntil gives up, so callers must
// check the tally themselves. The parser lives outside the polled function because a frame may be
// split over two reads.
SequenceCounter receiveFrames(int fd, uint64_t wanted)
{
    FrameParser parser;
    SequenceCounter counter;
    testsupport::waitUntil([&] {
        uint8_t chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            parser.feed(chunk, static_cast<size_t>(n), [&](const Frame& f) { counter.count(f); });
        // At least, not exactly: one read can complete several frames, so the result may hold more
        // than was asked for.
        return counter.frames >= wanted;
    });
    return counter;
}

} // namespace

TEST(VirtualPeripheral, AnswersEveryGoodFrameAndCountsTheBadOnes)
{
    VirtualPeripheral peripheral;
    peripheral.start({});
    const int host = openHostSide(peripheral);
    std::vector<uint8_t> out = frames({0, 1});
    std::vector<uint8_t> bad = frames({2});
    // Byte 7 is the second payload byte; sync, sequence and length stay intact, so the frame is
    // recognised and fails only on its check byte.
    bad[7] ^= 0xFF;
    out.insert(out.end(), bad.begin(), bad.end());
    ASSERT_EQ(write(host, out.data(), out.size()), static_cast<ssize_t>(out.size()));

    const SequenceCounter answers = receiveFrames(host, 2);
    EXPECT_EQ(answers.frames, 2u);
    // The answers to frames 0 and 1 can arrive before the peripheral has worked through the bad
    // frame behind them, so its tally is waited for, not read at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return peripheral.counters().received.corrupt == 1; }));
    const PeripheralCounters seen = peripheral.counters();
    EXPECT_EQ(seen.received.frames, 2u);
    EXPECT_EQ(seen.answers, 2u);
    close(host);
}

// A test bench commands its peripheral from one thread while another stops
// it: every command gets its answer, before or after the stop.
TEST(VirtualPeripheral, AnswersACommandThatRacesItsStop)
{
    for (int round = 0; round < 100; ++round) {
        // Left alive on failure: a command stuck for ever still refers to it.
        auto* peripheral = new VirtualPeripheral;
        peripheral->start({});
        std::promise<void> answered;
        std::future<void> done = answered.get_future();
        std::atomic<bool> stopped{false};
        std::thread commands([&peripheral = *peripheral, &answered, &stopped] {
            // Commands go out without pause until `stopped` is seen, then the loop ends after
            // three counted passes. The first of these may have begun before the flag was set, but
            // the other two are sent wholly after stop() has returned.
            for (int after = 0; after < 3; after += stopped ? 1 : 0)
                EXPECT_EQ(peripheral.command("drop 0"), "ok drop 0");
            answered.set_value();
        });
        // Delays of 0 to 900 microseconds, repeating every ten rounds, let the stop fall at
        // different points of the command thread's work.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
        peripheral->stop();
        stopped = true;
        // Waits on the future and not with join(), which has no time limit: a command that never
        // returns becomes a failed test instead of a hung one.
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            commands.detach();
            FAIL() << "a command waits for ever after a stop in round " << round;
        }
        commands.join();
        delete peripheral;
    }
}

TEST(VirtualPeripheral, StreamsNumberedTimeStampedFramesAtItsRate)
{
    VirtualPeripheral peripheral;
    // The host's end is open and raw before streaming starts, so no frame passes through a
    // terminal still in its default mode.
    const int host = openHostSide(peripheral);
    PeripheralOptions streaming;
    streaming.streamBytesPerSecond = kLineBytesPerSecond;
    // With answers off, the streamed frames are the only ones on the line, and their numbering can
    // be checked without gaps.
    streaming.answerFrames = false;
    peripheral.start(streaming);
    const SequenceCounter got = receiveFrames(host, 200);
    peripheral.stopStreaming();
    EXPECT_GE(got.frames, 200u);
    EXPECT_EQ(got.lost + got.reordered + got.corrupt, 0u);
    // The peripheral may have sent more than was read: frames still waiting in the terminal when
    // receiveFrames() returned are not in `got`.
    EXPECT_GE(peripheral.counters().framesSent, got.frames);
    close(host);
}

namespace {

// The second argument is the name that error messages start with, as in "rules:2: ...". Bad text
// throws RuleFileError.
std::unique_ptr<RuleReplies> rulesFrom(const std::string& text)
{
    std::istringstream in(text);
    return RuleReplies::parse(in, "rules");
}

struct RuleFileCase {
    const char* name;
    const char* text;
    const char* error; // the whole message
};

// GoogleTest finds this by argument type and prints the case's name; without it a failure would
// show the struct's raw bytes, here mere pointer values.
void PrintTo(const RuleFileCase& rules, std::ostream* out)
{
    *out << rules.name;
}

class BadRuleFiles : public ::testing::TestWithParam<RuleFileCase> {};

} // namespace

TEST_P(BadRuleFiles, AreRefusedWithTheLineAndWhatIsWrong)
{
    try {
        rulesFrom(GetParam().text);
        // Reached only when the bad text was accepted. An exception of another type is not caught
        // below, and GoogleTest reports it as a failure.
        ADD_FAILURE() << "accepted";
    } catch (const RuleFileError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRuleFiles,
    ::testing::Values(
        RuleFileCase{"MisspeltKind", "# a device\non frame \"PING\" reply frme \"X\"\n",
                     "rules:2: expected frame or bytes, got 'frme'"},
        RuleFileCase{"OpenQuote", "on frame \"PING reply echo\n", "rules:1: a text has no closing quote"},
        RuleFileCase{"UnknownEscape", "on bytes \"A\\q\" silent\n",
                     "rules:1: unknown escape \\q (known: \\r \\n \\t \\0 \\\\ \\\" \\xNN)"},
        RuleFileCase{"OddHex", "on frame 0x123 reply echo\n",
                     "rules:1: '0x123': hexadecimal data needs an even number of digits, at least two"},
        RuleFileCase{"NoReply", "on frame any\n", "rules:1: the line ends where reply or silent should come"},
        RuleFileCase{"ZerothTime", "on frame \"A\" nth 0 silent\n", "rules:1: nth: '0' is not a whole number from 1"},
        RuleFileCase{"BadDuration", "on frame \"A\" after soon reply echo\n",
                     "rules:1: after: 'soon' is not a duration (such as 20ms or 2s)"},
        RuleFileCase{"NoPeriod", "every 0ms send frame \"T\"\n", "rules:1: every: the period must be 1ms or more"},
        RuleFileCase{"UnknownCommand", "\n\nat 2s explode\n",
                     "rules:3: at 2000ms: unknown command 'explode' (commands: drop, corrupt, duplicate, truncate, "
                     "delay, noise, stall, pace, unplug, replug, swap)"},
        RuleFileCase{"CommandWithoutItsNumber", "at 1s drop\n", "rules:1: at 1000ms: drop needs one number (frames)"},
        RuleFileCase{"UnknownStart", "when frame any reply echo\n",
                     "rules:1: a rule starts with on, every or at, not 'when'"}),
    [](const ::testing::TestParamInfo<RuleFileCase>& rules) { return std::string(rules.param.name); });

TEST(RuleFiles, AFrameCarriesAtMost255Bytes)
{
    // Two digits make one byte: 510 digits are the 255 bytes that the frame's single length byte
    // can express, and 512 are 256, one too many.
    EXPECT_NO_THROW(rulesFrom("on frame any reply frame 0x" + std::string(510, 'a') + "\n"));
    try {
        rulesFrom("on frame any reply frame 0x" + std::string(512, 'a') + "\n");
        ADD_FAILURE() << "accepted";
    } catch (const RuleFileError& error) {
        EXPECT_EQ(std::string(error.what()), "rules:1: a frame carries at most 255 bytes, this one 256");
    }
}

namespace {

std::vector<uint8_t> frameOf(uint32_t sequence, const std::string& payload)
{
    std::vector<uint8_t> out;
    appendFrame(out, sequence, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return out;
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
// calling test. The leading :: picks the system call over this function of the same name.
void write(int fd, const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Everything the host reads until what it read ends with `last`.
std::vector<uint8_t> readThrough(int fd, const std::vector<uint8_t>& last)
{
    std::vector<uint8_t> got;
    testsupport::waitUntil([&] {
        uint8_t chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            got.insert(got.end(), chunk, chunk + n);
        // The size test must come first, or the iterator would point before the start of `got`.
        // Only the tail is compared, so `last` has to be the final thing the device sends: bytes
        // arriving behind it in the same read would hide the match and the wait would run on.
        return got.size() >= last.size() && std::equal(last.begin(), last.end(), got.end() - static_cast<std::ptrdiff_t>(last.size()));
    });
    return got;
}

std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A peripheral answering by `rules`, and the host's end of its terminal.
struct RuledPeripheral {
    explicit RuledPeripheral(const std::string& rules)
    {
        PeripheralOptions options;
        // A mistake in the rules throws here, before the peripheral is started or a descriptor
        // opened.
        options.replies = rulesFrom(rules);
        peripheral.start(options);
        host = openHostSide(peripheral);
    }
    // The destructor's body runs before the members are destroyed, so the host's end closes while
    // the peripheral still exists.
    ~RuledPeripheral() { close(host); }

    VirtualPeripheral peripheral;
    int host = -1;
};

struct FaultCase {
    const char* command;
    const char* answer;
    std::vector<uint8_t> beforeTheLastReply; // what the host gets in answer to PING
};

void PrintTo(const FaultCase& fault, std::ostream* out)
{
    *out << fault.command;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

// Meant for cutting only: a `count` beyond the size would pad with zero bytes.
std::vector<uint8_t> firstBytes(std::vector<uint8_t> bytes, size_t count)
{
    bytes.resize(count);
    return bytes;
}

// What the host must see after "corrupt 1": the normal reply with its last byte, the check byte,
// inverted and everything before it unchanged.
std::vector<uint8_t> corruptedPong()
{
    std::vector<uint8_t> frame = frameOf(0, "PONG");
    frame.back() ^= 0xFF;
    return frame;
}

} // namespace

TEST(RuleReplies, AnswerAsTheRulesSay)
{
    // The first matching rule wins, so order matters: "nth 2 silent" must stand above the general
    // GET rule to catch the second GET, and "any" comes last to take only what the others left.
    // Doubled backslashes leave the escapes for the rule parser to resolve.
    RuledPeripheral device("on frame \"PING\" reply frame \"PONG\"\n"
                           "on frame \"GET\" nth 2 silent   # the second GET goes unanswered\n"
                           "on frame \"GET\" reply frame \"VAL\" reply bytes \"\\r\\n\"\n"
                           "on bytes \"AT\\r\" reply bytes \"OK\\r\\n\"\n"
                           "on frame any reply echo\n");
    write(device.host, frameOf(0, "PING"));
    EXPECT_EQ(readThrough(device.host, frameOf(0, "PONG")), frameOf(0, "PONG"));
    for (uint32_t sequence = 1; sequence <= 3; ++sequence)
        write(device.host, frameOf(sequence, "GET"));
    write(device.host, frameOf(4, "MARK"));
    // Replies carry the device's own numbers, not those of the requests: PONG was 0, the two VAL
    // frames are 1 and 2, and MARK, sent as 4, comes back as 3. The silent GET uses up no number,
    // and neither do the raw bytes.
    EXPECT_EQ(readThrough(device.host, frameOf(3, "MARK")),
              joined({frameOf(1, "VAL"), bytesOf("\r\n"), frameOf(2, "VAL"), bytesOf("\r\n"), frameOf(3, "MARK")}));
    write(device.host, bytesOf("AT\r"));
    EXPECT_EQ(readThrough(device.host, bytesOf("OK\r\n")), bytesOf("OK\r\n"));
}

// Each fault takes the next reply; a bad command is refused and changes
// nothing. The END that follows is answered as usual.
TEST_P(Faults, TakeTheNextReplyAndNoMore)
{
    RuledPeripheral device("on frame \"PING\" reply frame \"PONG\"\non frame \"END\" reply frame \"END\"\n");
    // The command's answer is awaited before PING is written, so the fault is already set when the
    // reply to PING is made.
    EXPECT_EQ(device.peripheral.command(GetParam().command), GetParam().answer);
    write(device.host, frameOf(0, "PING"));
    write(device.host, frameOf(1, "END"));
    // END's reply has number 1 in every case, even after "drop 1": a dropped reply still uses its
    // number, so the host can notice the gap.
    const std::vector<uint8_t> expected = joined({GetParam().beforeTheLastReply, frameOf(1, "END")});
    EXPECT_EQ(readThrough(device.host, frameOf(1, "END")), expected);
}

// A duplicate repeats the same frame with the same number. The truncated reply keeps 5 bytes, the
// sync byte and the four of the sequence, so not even its length arrives. After a refused command
// the plain PONG is expected.
INSTANTIATE_TEST_SUITE_P(
    Commands, Faults,
    ::testing::Values(FaultCase{"drop 1", "ok drop 1", {}}, FaultCase{"corrupt 1", "ok corrupt 1", corruptedPong()},
                      FaultCase{"duplicate 1", "ok duplicate 1", joined({frameOf(0, "PONG"), frameOf(0, "PONG")})},
                      FaultCase{"truncate 1", "ok truncate 1",
                                firstBytes(frameOf(0, "PONG"), 5)},
                      FaultCase{"drop many", "error: drop: 'many' is not a whole number of frames from 0 to 1048576",
                                frameOf(0, "PONG")},
                      FaultCase{"  corrupt  ", "error: corrupt needs one number (frames)", frameOf(0, "PONG")},
                      FaultCase{"replug", "error: replug: the device is plugged in (unplug it first)", frameOf(0, "PONG")},
                      FaultCase{"explode 1",
                                "error: unknown command 'explode' (commands: drop, corrupt, duplicate, truncate, delay, "
                                "noise, stall, pace, unplug, replug, swap)",
                                frameOf(0, "PONG")}),
    [](const ::testing::TestParamInfo<FaultCase>& fault) {
        // GoogleTest allows only letters, digits and underscores in these names, so everything
        // else is dropped. The index keeps them distinct: "corrupt 1" becomes corrupt11 and "
        // corrupt  " becomes corrupt5.
        std::string name;
        for (const char c : std::string(fault.param.command))
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
        return name + std::to_string(fault.index);
    });

// A timeline in the rules unplugs the device: its host hangs up, nothing is
// sent while it is away, and the same device comes back.
TEST(RuleReplies, ATimelineUnplugsAndTheDeviceComesBack)
{
    testsupport::TempDir dir;
    VirtualPeripheral peripheral;
    PeripheralOptions options;
    // The number after unplug is the time away in milliseconds: gone at 100ms, back 300ms later.
    // The steady TICK frames give the device something to send that must stop meanwhile.
    options.replies = rulesFrom("every 20ms send frame \"TICK\"\nat 100ms unplug 300\n");
    options.events = std::make_shared<EventLog>();
    ASSERT_EQ(options.events->open(dir.file("events")), "");
    const int host = openHostSide(peripheral);
    peripheral.start(options);
    // The host's end hangs up: reads end (EIO, or nothing at all).
    ASSERT_TRUE(testsupport::waitUntil([&] {
        uint8_t chunk[256];
        const ssize_t n = read(host, chunk, sizeof chunk);
        // Other failed reads, such as EAGAIN when no data is waiting on the non-blocking
        // descriptor, mean the device is still there, so polling goes on.
        return n == 0 || (n < 0 && errno == EIO);
    }));
    close(host);
    std::vector<nlohmann::json> events;
    // Time of the first event with this name, or -1 when there is none, which is why the wait
    // below tests for more than 0.
    const auto seen = [&](const char* name) {
        for (const nlohmann::json& event : events)
            if (event.at("event") == name)
                return event.at("time").get<double>();
        return -1.0;
    };
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // The log is read again from its beginning on each poll, so earlier results have to go or
        // events would pile up twice.
        events.clear();
        std::ifstream file(dir.file("events"));
        for (std::string line; std::getline(file, line);)
            events.push_back(nlohmann::json::parse(line));
        return seen("replug") > 0;
    }));
    const double away = seen("unplug"), back = seen("replug");
    // Event times are in seconds, the rules' numbers in milliseconds: 100ms is 0.1 and 300ms is
    // 0.3. Only lower bounds are checked, since a busy machine may run late.
    EXPECT_GE(away, 0.1);
    EXPECT_GE(back - away, 0.3);
    for (const nlohmann::json& event : events) {
        if (event.at("event") == "frame-out") {
            // At one TICK every 20ms, about 15 frames would fall into the 300ms gap if sending
            // went on.
            EXPECT_FALSE(event.at("time") > away && event.at("time") < back) << event;
        }
    }
    EXPECT_EQ(peripheral.vouchingError(), "");
}
