// SPDX-License-Identifier: MIT
// The simulated SDK's map file: round trip, and every kind of damaged file
// refused with its own status, never read past its end.
#include <gtest/gtest.h>

#include <fstream>

#include "mapFile.h"
#include "support/process.h"

using namespace tarvicsim;

namespace {

// Fifty frames whose values all follow from the index, so no two frames are alike and a shifted or
// swapped one would show. The last, i = 49, has x = 24.5, y = -12.25 and z = 1e-3f * 49.
std::vector<KeyFrame> sampleTrack()
{
    std::vector<KeyFrame> frames;
    for (int i = 0; i < 50; ++i) {
        const float step = static_cast<float>(i);
        frames.push_back({step * 0.5f, -step * 0.25f, 1e-3f * step});
    }
    return frames;
}

} // namespace

TEST(MapFile, RoundTripThroughAFile)
{
    testsupport::TempDir folder;
    const std::string path = folder.file("map.bin");
    ASSERT_EQ(writeMapFile(path, sampleTrack()), MapOk);
    std::vector<KeyFrame> loaded;
    ASSERT_EQ(readMapFile(path, loaded), MapOk);
    ASSERT_EQ(loaded.size(), 50u);
    EXPECT_EQ(loaded[49].x, 24.5f);
    // Exact float equality is fair here: the right side is the same float product that
    // sampleTrack() computes for step 49, so any difference comes from the file.
    EXPECT_EQ(loaded[49].z, 1e-3f * 49.0f);
}

struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    MapStatus expected;
};

class MapFileDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(MapFileDamage, IsRefused)
{
    // Starts from a valid encoding, so the one edit made by apply is the only thing wrong with the
    // bytes.
    std::vector<uint8_t> file = encodeMap(sampleTrack());
    GetParam().apply(file);
    // A single frame that a decoder clearing or filling its output before the last check would
    // lose; the sample has 50, so a size of 1 can only mean untouched.
    std::vector<KeyFrame> frames{{1, 2, 3}};
    EXPECT_EQ(decodeMap(file.data(), file.size(), frames), GetParam().expected);
    EXPECT_EQ(frames.size(), 1u); // untouched on failure
}

// The cases also fix the order of checks. Twelve bytes of a good file are MapTruncated, yet ten
// bytes of 'z' are MapCorrupt, so a wrong start outranks a short length. Indexes into f depend on
// the header layout and must move with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapFileDamage,
    ::testing::Values(
        Damage{"Empty", [](std::vector<uint8_t>& f) { f.clear(); }, MapTruncated},
        Damage{"HeaderCut", [](std::vector<uint8_t>& f) { f.resize(12); }, MapTruncated},
        Damage{"PayloadCut", [](std::vector<uint8_t>& f) { f.resize(f.size() - 5); }, MapTruncated},
        Damage{"TrailingBytes", [](std::vector<uint8_t>& f) { f.push_back(0); }, MapCorrupt},
        Damage{"BadMagic", [](std::vector<uint8_t>& f) { f[0] = 'X'; }, MapCorrupt},
        Damage{"ShortAndNotAMap", [](std::vector<uint8_t>& f) { f.assign(10, 'z'); }, MapCorrupt},
        Damage{"NewerVersion", [](std::vector<uint8_t>& f) { f[8] = 9; }, MapUnsupportedVersion},
        Damage{"FlippedPayloadBit", [](std::vector<uint8_t>& f) { f[30] ^= 0x10; }, MapCorrupt},
        Damage{"FlippedChecksum", [](std::vector<uint8_t>& f) { f[16] ^= 0x01; }, MapCorrupt},
        Damage{"HugeDeclaredSize", [](std::vector<uint8_t>& f) { f[15] = 0x7f; }, MapCorrupt},
        Damage{"SizeNotWholeFrames", [](std::vector<uint8_t>& f) { f[12] = static_cast<uint8_t>(f[12] - 1); }, MapCorrupt}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

TEST(MapFile, MissingOrUnreadablePathsAreReported)
{
    testsupport::TempDir folder;
    std::vector<KeyFrame> frames;
    EXPECT_EQ(readMapFile(folder.file("absent.bin"), frames), MapMissing);
    EXPECT_NE(readMapFile(folder.path(), frames), MapOk); // a folder, not a file
    // The writer is not expected to create missing parent folders; it reports the failure instead.
    EXPECT_EQ(writeMapFile(folder.file("no/such/dir/map.bin"), sampleTrack()), MapWriteFailed);
}
