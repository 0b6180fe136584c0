// SPDX-License-Identifier: MIT
// The kit's frames and the virtual peripheral: framing across any chunking,
// counting of loss, reordering and corruption, answers and paced streaming.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "frame.h"
#include "padLink/padLinkDriver.h"
#include "support/pty.h"
#include "virtualPeripheral.h"

using namespace padlinkkit;

namespace {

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

SequenceCounter countAll(const std::vector<uint8_t>& stream, size_t chunk)
{
    FrameParser parser;
    SequenceCounter counter;
    for (size_t at = 0; at < stream.size(); at += chunk)
        parser.feed(stream.data() + at, std::min(chunk, stream.size() - at), [&](const Frame& f) { counter.count(f); });
    return counter;
}

} // namespace

TEST(Frame, EndsWithTheLibraryCheckByte)
{
    const std::vector<uint8_t> frame = frames({0x01020304}, 3);
    ASSERT_EQ(frame.size(), 3 + kFrameOverhead);
    EXPECT_EQ(frame[0], kFrameSync);
    EXPECT_EQ(frame[1], 0x04); // little-endian sequence
    EXPECT_EQ(frame[5], 3);
    std::vector<char> copy(frame.begin(), frame.end());
    EXPECT_EQ(calculateCRC(copy.data(), static_cast<int>(copy.size())), frame.back());
}

TEST(FrameParser, SameFramesWhateverTheChunking)
{
    const std::vector<uint8_t> stream = frames({0, 1, 2, 3, 4, 5, 6, 7}, 40);
    for (size_t chunk : {1, 2, 7, 47, 1024}) {
        const SequenceCounter counter = countAll(stream, chunk);
        EXPECT_EQ(counter.frames, 8u) << chunk;
        EXPECT_EQ(counter.lost + counter.reordered + counter.corrupt, 0u) << chunk;
        EXPECT_EQ(counter.bytes, stream.size()) << chunk;
    }
}

struct CountCase {
    const char* name;
    std::vector<uint8_t> stream;
    uint64_t frames, lost, reordered, corrupt;
};

class SequenceCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(SequenceCounting, CountsWhatHappened)
{
    const SequenceCounter c = countAll(GetParam().stream, 3);
    EXPECT_EQ(c.frames, GetParam().frames);
    EXPECT_EQ(c.lost, GetParam().lost);
    EXPECT_EQ(c.reordered, GetParam().reordered);
    EXPECT_EQ(c.corrupt, GetParam().corrupt);
}

std::vector<uint8_t> corrupted(std::vector<uint8_t> stream, size_t at)
{
    stream[at] ^= 0x40;
    return stream;
}

std::vector<uint8_t> withNoise(std::vector<uint8_t> stream)
{
    stream.insert(stream.begin() + 12, {0x00, 0x11, 0x22}); // between the first two frames
    return stream;
}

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
    const int fd = open(peripheral.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    return fd;
}

SequenceCounter receiveFrames(int fd, uint64_t wanted)
{
    FrameParser parser;
    SequenceCounter counter;
    testsupport::waitUntil([&] {
        uint8_t chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            parser.feed(chunk, static_cast<size_t>(n), [&](const Frame& f) { counter.count(f); });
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
    bad[7] ^= 0xFF;
    out.insert(out.end(), bad.begin(), bad.end());
    ASSERT_EQ(write(host, out.data(), out.size()), static_cast<ssize_t>(out.size()));

    const SequenceCounter answers = receiveFrames(host, 2);
    EXPECT_EQ(answers.frames, 2u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return peripheral.counters().received.corrupt == 1; }));
    const PeripheralCounters seen = peripheral.counters();
    EXPECT_EQ(seen.received.frames, 2u);
    EXPECT_EQ(seen.answers, 2u);
    close(host);
}

TEST(VirtualPeripheral, StreamsNumberedTimeStampedFramesAtItsRate)
{
    VirtualPeripheral peripheral;
    const int host = openHostSide(peripheral);
    PeripheralOptions streaming;
    streaming.streamBytesPerSecond = kLineBytesPerSecond;
    streaming.answerFrames = false;
    peripheral.start(streaming);
    const SequenceCounter got = receiveFrames(host, 200);
    peripheral.stopStreaming();
    EXPECT_GE(got.frames, 200u);
    EXPECT_EQ(got.lost + got.reordered + got.corrupt, 0u);
    EXPECT_GE(peripheral.counters().framesSent, got.frames);
    close(host);
}
