// SPDX-License-Identifier: MIT
// A capture read as the device's part, in-process: where each device chunk
// waits for the host and from what its delay counts; and the host's bytes
// followed along the expected stream, each run of differing bytes told once
// at its first byte, and bytes beyond the capture's end told once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peripheral/replayScript.h"

using padlinktool::Capture;
using padlinktool::CaptureRecord;
using padlinktool::Direction;
using padlinktool::HostMatcher;
using padlinktool::Parting;
using padlinktool::ReplayScript;

namespace {

CaptureRecord chunk(double seconds, Direction direction, const std::string& bytes)
{
    CaptureRecord record;
    record.seconds = seconds;
    record.direction = direction;
    record.bytes.assign(bytes.begin(), bytes.end());
    return record;
}

std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

TEST(PadlinkReplayScript, PlacesEachDeviceChunkAfterTheHostsBytesWithItsDelay)
{
    Capture capture;
    capture.records = {chunk(0.5, Direction::received, "banner"), chunk(1.0, Direction::sent, "req"),
                       chunk(1.2, Direction::received, "a"),      chunk(1.5, Direction::received, "b"),
                       chunk(2.0, Direction::sent, "x"),          chunk(2.1, Direction::sent, "y"),
                       chunk(2.6, Direction::received, "c")};
    CaptureRecord event;
    event.seconds = 2.7;
    event.event = "device gone";
    capture.records.push_back(event);
    const ReplayScript script(capture);
    EXPECT_EQ(script.hostBytes(), bytes("reqxy"));
    struct Expected {
        std::string bytes;
        size_t afterHostBytes;
        double delay;
        bool anchoredOnHost;
    };
    const std::vector<Expected> expected{{"banner", 0, 0.5, false}, // from the start
                                         {"a", 3, 0.2, true},       // from the host's "req"
                                         {"b", 3, 0.3, false},      // from the device's "a"
                                         {"c", 5, 0.5, true}};      // from the host's "y"
    ASSERT_EQ(script.deviceChunks().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& got = script.deviceChunks()[i];
        EXPECT_EQ(got.bytes, bytes(expected[i].bytes)) << i;
        EXPECT_EQ(got.afterHostBytes, expected[i].afterHostBytes) << i;
        EXPECT_NEAR(got.delay, expected[i].delay, 1e-9) << i;
        EXPECT_EQ(got.anchoredOnHost, expected[i].anchoredOnHost) << i;
    }
    EXPECT_EQ(script.deviceByteCount(), 9u);
    EXPECT_DOUBLE_EQ(script.originOf(4).seconds, 2.1);
}

TEST(PadlinkReplayScript, TellsEachRunOfDifferingBytesAtItsFirstByte)
{
    const std::vector<uint8_t> expected = bytes("abcdef");
    HostMatcher matcher(expected);
    std::vector<Parting> told = matcher.take(reinterpret_cast<const uint8_t*>("abX"), 3);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].offset, 2u);
    EXPECT_EQ(told[0].expected, bytes("cdef"));
    EXPECT_EQ(told[0].got, bytes("X"));
    EXPECT_TRUE(matcher.take(reinterpret_cast<const uint8_t*>("Y"), 1).empty()); // the same run
    EXPECT_TRUE(matcher.take(reinterpret_cast<const uint8_t*>("e"), 1).empty());
    told = matcher.take(reinterpret_cast<const uint8_t*>("Zmore"), 5);
    ASSERT_EQ(told.size(), 2u); // a new run at 5, then beyond the end at 6
    EXPECT_EQ(told[0].offset, 5u);
    EXPECT_EQ(told[0].got, bytes("Zmore"));
    EXPECT_TRUE(told[1].beyondEnd);
    EXPECT_EQ(told[1].offset, 6u);
    EXPECT_EQ(told[1].got, bytes("more"));
    EXPECT_TRUE(matcher.take(reinterpret_cast<const uint8_t*>("!"), 1).empty()); // told once
    EXPECT_TRUE(matcher.parted());
    EXPECT_EQ(matcher.position(), 11u);
}
