// SPDX-License-Identifier: MIT
// streamprobe's callbacks driven in-process with crafted frames: the report
// lines byte for byte, the frame copies, and the guards on sizes and counts.
// Each test runs in its own process, so the callbacks' counters start at 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "streamCallbacks.h"
#include "support/capture.h"

using testsupport::StdoutCapture;

namespace {

struct FisheyeFrame {
    std::vector<std::vector<int8_t>> pixels;
    Fisheye_images record{};

    FisheyeFrame(int images, int width, int height, int8_t fill)
    {
        record.image_number = images;
        record.id = 7;
        record.edge_timestamp_us = 123456;
        record.host_timestamp = 1.5;
        for (int slot = 0; slot < std::min(images, 4); ++slot) {
            pixels.emplace_back(static_cast<size_t>(width) * height, static_cast<int8_t>(fill + slot));
            record.images[slot] = {width, height, pixels.back().data()};
        }
    }
};

Color_Image colorFrame(std::vector<uint8_t>& pixels, int width, int height)
{
    Color_Image image{};
    image.codec = JPEG;
    image.width = width;
    image.height = height;
    image.data = pixels.data();
    image.data_size = static_cast<uint32_t>(pixels.size());
    image.edge_timestamp_us = 99;
    return image;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

} // namespace

TEST(FisheyeCallback, ReportsEveryFiftiethFrameSetWithTheRoundedRate)
{
    FisheyeFrame frame(2, 640, 400, 10);
    StdoutCapture out;
    fisheye_register_callback(&frame.record, "left");
    // one time point: the first line shows rate 0
    ASSERT_EQ(out.text(), "left  fisheye callback:2 width:640 height:400@0 fps\n");
    for (int i = 1; i < 50; ++i)
        fisheye_register_callback(&frame.record, "left");
    ASSERT_EQ(lines(out.text()).size(), 1u);

    // A window of 29.97 frames per second ending now: the 51st call reports
    // it rounded (30), under the name of the device that delivered that frame
    // set. The call adds a time point of its own from the clock, so a call
    // that comes late (a busy machine) lowers the rate: the rate expected is
    // that of the window as the call left it.
    const auto now = std::chrono::system_clock::now();
    fe_fps.frames_ts.clear();
    for (int k = 32; k >= 1; --k)
        fe_fps.frames_ts.push_back(now - std::chrono::microseconds(k * 33367));
    fisheye_register_callback(&frame.record, "right");
    const long rate = std::lround(fe_fps.fps());
    const std::vector<std::string> printed = lines(out.text());
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[1], "right  fisheye callback:2 width:640 height:400@" + std::to_string(rate) + " fps");
}

TEST(FisheyeCallback, CopiesValuesAndPixelsIntoItsOwnBuffers)
{
    FisheyeFrame frame(3, 8, 4, 20);
    StdoutCapture quiet;
    fisheye_register_callback(&frame.record, "dev");
    EXPECT_EQ(fisheye_image.image_number, 3);
    EXPECT_EQ(fisheye_image.id, 7);
    EXPECT_EQ(fisheye_image.edge_timestamp_us, 123456);
    for (int slot = 0; slot < 3; ++slot) {
        const gray_scale_image& stored = fisheye_image.images[slot];
        ASSERT_NE(stored.data, nullptr);
        EXPECT_NE(stored.data, frame.record.images[slot].data);
        EXPECT_EQ(std::memcmp(stored.data, frame.pixels[slot].data(), 32), 0);
    }
    EXPECT_EQ(fe_fps.total, 1);
}

TEST(FisheyeCallback, FewerImagesLeaveOlderSlotsAndBiggerImagesGrowTheBuffer)
{
    StdoutCapture quiet;
    FisheyeFrame three(3, 8, 4, 1);
    fisheye_register_callback(&three.record, "dev");
    FisheyeFrame oneLarger(1, 64, 32, 50); // larger than the slot's first buffer
    fisheye_register_callback(&oneLarger.record, "dev");

    EXPECT_EQ(fisheye_image.image_number, 1);
    EXPECT_EQ(fisheye_image.images[0].width, 64);
    EXPECT_EQ(std::memcmp(fisheye_image.images[0].data, oneLarger.pixels[0].data(), 64 * 32), 0);
    EXPECT_EQ(fisheye_image.images[2].width, 8); // untouched by the smaller set
    EXPECT_EQ(fisheye_image.images[2].data[0], 3);
}

TEST(FisheyeCallback, BadCountsAndSizesCopyNothingButStillTickAndReport)
{
    StdoutCapture out;
    FisheyeFrame none(0, 16, 16, 0);
    none.record.images[0] = {320, 200, nullptr};
    fisheye_register_callback(&none.record, "dev"); // image_number 0: first slot's values still reported
    EXPECT_EQ(out.text(), "dev  fisheye callback:0 width:320 height:200@0 fps\n");
    EXPECT_EQ(fisheye_image.images[0].data, nullptr);

    FisheyeFrame many(4, 4, 4, 0);
    many.record.image_number = 1000; // more than the four slots
    fisheye_register_callback(&many.record, "dev");
    many.record.image_number = -3;
    fisheye_register_callback(&many.record, "dev");

    Fisheye_images absurd{};
    absurd.image_number = 2;
    absurd.images[0] = {-5, 10, reinterpret_cast<int8_t*>(&absurd)};
    absurd.images[1] = {0x7fffffff, 0x7fffffff, reinterpret_cast<int8_t*>(&absurd)}; // no int overflow, no copy
    fisheye_register_callback(&absurd, "dev");
    EXPECT_EQ(fisheye_image.images[0].width, -5);
    EXPECT_EQ(fe_fps.total, 4);
}

TEST(ColorCallback, CopiesTheFrameAndGrowsForLargerFrames)
{
    std::vector<uint8_t> small(100, 0xAB), large(5000, 0xCD);
    Color_Image first = colorFrame(small, 10, 10);
    Color_Image second = colorFrame(large, 50, 100);
    StdoutCapture out;
    rgb_register_callback(&first, "cam");
    EXPECT_EQ(out.text(), "cam  rgb callback  width:10 height:10@0 fps\n");
    rgb_register_callback(&second, "cam");
    EXPECT_EQ(color_image.codec, JPEG);
    EXPECT_EQ(color_image.data_size, 5000u);
    EXPECT_EQ(color_image.edge_timestamp_us, 99);
    ASSERT_NE(color_image.data, large.data());
    EXPECT_EQ(std::memcmp(color_image.data, large.data(), large.size()), 0);

    Color_Image missing = second;
    missing.data = nullptr; // no pixels: values kept, nothing read
    missing.data_size = 123;
    rgb_register_callback(&missing, "cam");
    EXPECT_EQ(color_image.data_size, 123u);
    EXPECT_EQ(rgb_fps.total, 3);
}

TEST(SlamCallback, ReportsEveryFiveHundredthPose)
{
    Slam_Pose pose{};
    pose.position = {0.5f, 1.234567f, 0.00001f};
    StdoutCapture out;
    for (int i = 0; i < 501; ++i)
        slam_register_callback(pose, "dev");
    const std::vector<std::string> printed = lines(out.text());
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], "dev  slam callbcak x:0.5 y:1.23457 z:1e-05@0 fps");
    const std::string values = "dev  slam callbcak x:0.5 y:1.23457 z:1e-05@";
    EXPECT_EQ(printed[1].substr(0, values.size()), values);
}

// One callback of each kind serves every device, with one report counter and
// one rate counter: with two devices a line comes once per 50 frame sets (500
// poses) of both together, names the device of that call, and shows both
// devices' rate together.
struct SharedCounterCase {
    const char* stream;
    int devices;
    double ratePerDevice; // calls per second from each device
};

void PrintTo(const SharedCounterCase& row, std::ostream* out)
{
    *out << row.stream << " from " << row.devices << " device(s) at " << row.ratePerDevice << "/s each";
}

class StreamCallbacksShared : public ::testing::TestWithParam<SharedCounterCase> {};

TEST_P(StreamCallbacksShared, ReportLinesCountTheCallsOfAllDevicesTogether)
{
    const SharedCounterCase& c = GetParam();
    const std::string stream = c.stream;
    const int every = stream == "slam" ? 500 : 50;
    const char* marker = stream == "fisheye" ? "  fisheye callback:" : stream == "rgb" ? "  rgb callback" : "  slam callbcak";
    FisheyeFrame frame(2, 16, 8, 1);
    std::vector<uint8_t> pixels(128, 1);
    Color_Image image = colorFrame(pixels, 16, 8);
    // The devices do not take strict turns: A B B A A B B ...
    auto deviceOf = [&](int call) { return c.devices == 1 || (call + 1) / 2 % 2 == 0 ? "devA" : "devB"; };

    StdoutCapture out;
    const auto start = std::chrono::steady_clock::now();
    const auto pause = std::chrono::duration<double>(1.0 / (c.ratePerDevice * c.devices));
    for (int call = 0; call <= every; ++call) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause * call));
        if (stream == "fisheye")
            fisheye_register_callback(&frame.record, deviceOf(call));
        else if (stream == "rgb")
            rgb_register_callback(&image, deviceOf(call));
        else
            slam_register_callback(Slam_Pose{}, deviceOf(call));
    }

    // Lines on the 1st and the (every+1)th call overall, each naming the
    // device that made that call.
    const std::vector<std::string> printed = lines(out.text());
    ASSERT_EQ(printed.size(), 2u) << out.text();
    EXPECT_EQ(printed[0].rfind(std::string(deviceOf(0)) + marker, 0), 0u) << printed[0];
    EXPECT_EQ(printed[1].rfind(std::string(deviceOf(every)) + marker, 0), 0u) << printed[1];
    EXPECT_NE(printed[0].find("@0 fps"), std::string::npos) << printed[0];
#ifndef PADLINK_SANITIZED
    // The second line's rate is that of all devices together.
    const double rate = std::stod(printed[1].substr(printed[1].rfind('@') + 1));
    EXPECT_NEAR(rate, c.ratePerDevice * c.devices, c.ratePerDevice * c.devices * 0.25) << printed[1];
#endif
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoDevices, StreamCallbacksShared,
                         ::testing::Values(SharedCounterCase{"fisheye", 1, 30}, SharedCounterCase{"fisheye", 2, 30},
                                           SharedCounterCase{"rgb", 1, 30}, SharedCounterCase{"rgb", 2, 30},
                                           SharedCounterCase{"slam", 1, 500}, SharedCounterCase{"slam", 2, 500}),
                         [](const ::testing::TestParamInfo<SharedCounterCase>& row) {
                             return std::string(row.param.stream) + (row.param.devices == 1 ? "OneDevice" : "TwoDevices");
                         });

TEST(MapCallbacks, PrintTheirStatusLines)
{
    StdoutCapture out;
    save_cslam_done_callback(0, 87, "dev0");
    cslam_localized_callback(0.5f, "dev0");
    cslam_localized_callback(100.0f, "dev0");
    cslam_done_callback(-4, "dev1");
    gesture_register_callback(Gesture_Data{}, "dev0");
    EXPECT_EQ(out.text(),
              "status:0 quality:87 device name:dev0\n"
              "percent:0.5 device name:dev0\n"
              "percent:100 device name:dev0\n"
              "status:-4 device name:dev1\n");
}

TEST(StreamCallbacks, TwoDevicesAtOnceKeepOneConsistentStateAndWholeLines)
{
    StdoutCapture out;
    auto feed = [](const char* name, int8_t fill) {
        FisheyeFrame frame(2, 64, 64, fill);
        std::vector<uint8_t> pixels(4096, static_cast<uint8_t>(fill));
        Color_Image image = colorFrame(pixels, 64, 64);
        for (int i = 0; i < 500; ++i) {
            fisheye_register_callback(&frame.record, name);
            rgb_register_callback(&image, name);
            slam_register_callback(Slam_Pose{}, name);
        }
    };
    std::thread a(feed, "deviceA", 1), b(feed, "deviceB", 2);
    a.join();
    b.join();
    EXPECT_EQ(fe_fps.total, 1000);
    EXPECT_EQ(rgb_fps.total, 1000);
    EXPECT_EQ(slam_fps.total, 1000);
    const std::vector<std::string> printed = lines(out.text());
    EXPECT_EQ(printed.size(), 20u + 20u + 2u);
    for (const std::string& line : printed)
        EXPECT_EQ(line.rfind("device", 0), 0u) << line; // every line starts whole
}
