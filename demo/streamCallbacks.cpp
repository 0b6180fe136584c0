// SPDX-License-Identifier: MIT
#include "streamCallbacks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>

Fisheye_images fisheye_image;
Color_Image color_image;

FpsCount fe_fps;
FpsCount rgb_fps;
FpsCount slam_fps;

namespace {

// One callback serves every device, and the SDK may call it for two devices
// at once: each stream's state is updated under its own lock.
std::mutex fisheyeMutex;
std::mutex colorMutex;
std::mutex slamMutex;
std::mutex outputMutex;

constexpr int kMaxFisheyeSlots = 4;
uint64_t fisheyeCapacity[kMaxFisheyeSlots];
uint64_t colorCapacity;

constexpr int kFrameReportEvery = 50;
constexpr int kPoseReportEvery = 500;

// True on calls 1, every+1, 2*every+1, ... of the counter's owner. The counter
// wraps to 0 after the largest int instead of overflowing.
bool reportDue(int& k, int every)
{
    const int taken = k;
    k = (k == INT_MAX) ? 0 : k + 1;
    return taken % every == 0;
}

// The rate rounded half away from zero, in the stream's default notation.
double roundedRate(const FpsCount& counter)
{
    return std::round(counter.fps());
}

// Copies `size` bytes into the program's buffer, growing it when a frame is
// larger than any before. Copies nothing for a missing source or an absurd
// size; when growing fails the old buffer stays and the next frame retries.
template <typename Byte>
void copyPixels(Byte*& buffer, uint64_t& capacity, const Byte* source, uint64_t size)
{
    if (source == nullptr || size == 0 || size > kMaxFrameBytes)
        return;
    if (buffer == nullptr || capacity < size) {
        Byte* grown = new (std::nothrow) Byte[size];
        if (grown == nullptr)
            return;
        delete[] buffer;
        buffer = grown;
        capacity = size;
    }
    std::memcpy(buffer, source, size);
}

// The SDK always names the device; a missing name prints as empty, never
// breaking the output stream.
const char* nameOf(const char* device_name)
{
    return device_name != nullptr ? device_name : "";
}

uint64_t pixelBytes(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

} // namespace

void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << '\n' << std::flush;
}

void fisheye_register_callback(Fisheye_images* images, const char* device_name)
{
    if (images == nullptr)
        return;
    std::lock_guard<std::mutex> lock(fisheyeMutex);
    fisheye_image.host_timestamp = images->host_timestamp;
    fisheye_image.edge_timestamp_us = images->edge_timestamp_us;
    fisheye_image.image_number = images->image_number;
    fisheye_image.id = images->id;

    const int slots = std::max(0, std::min<int>(images->image_number, kMaxFisheyeSlots));
    for (int slot = 0; slot < slots; ++slot) {
        const gray_scale_image& incoming = images->images[slot];
        gray_scale_image& stored = fisheye_image.images[slot];
        stored.width = incoming.width;
        stored.height = incoming.height;
        copyPixels(stored.data, fisheyeCapacity[slot], incoming.data, pixelBytes(incoming.width, incoming.height));
    }
    fe_fps.tic();

    // One counter for every device: with two devices a line comes once per
    // 50 frames of both together and names the device of that call.
    static int k = 0;
    if (reportDue(k, kFrameReportEvery)) {
        std::ostringstream line;
        line << nameOf(device_name) << "  fisheye callback:" << images->image_number << " width:" << images->images[0].width
             << " height:" << images->images[0].height << "@" << roundedRate(fe_fps) << " fps";
        printLine(line.str());
    }
}

void rgb_register_callback(Color_Image* image, const char* device_name)
{
    if (image == nullptr)
        return;
    std::lock_guard<std::mutex> lock(colorMutex);
    color_image.codec = image->codec;
    color_image.width = image->width;
    color_image.height = image->height;
    color_image.data_size = image->data_size;
    color_image.host_timestamp = image->host_timestamp;
    color_image.edge_timestamp_us = image->edge_timestamp_us;
    copyPixels(color_image.data, colorCapacity, image->data, image->data_size);
    rgb_fps.tic();

    static int k = 0; // shared by every device, as for fisheye
    if (reportDue(k, kFrameReportEvery)) {
        std::ostringstream line;
        line << nameOf(device_name) << "  rgb callback  width:" << image->width << " height:" << image->height << "@"
             << roundedRate(rgb_fps) << " fps";
        printLine(line.str());
    }
}

void slam_register_callback(Slam_Pose pose, const char* device_name)
{
    std::lock_guard<std::mutex> lock(slamMutex);
    slam_fps.tic();

    static int k = 0; // shared by every device, as for fisheye
    if (reportDue(k, kPoseReportEvery)) {
        std::ostringstream line;
        line << nameOf(device_name) << "  slam callbcak x:" << pose.position.x << " y:" << pose.position.y
             << " z:" << pose.position.z << "@" << roundedRate(slam_fps) << " fps";
        printLine(line.str());
    }
}

void gesture_register_callback(Gesture_Data, const char*) {}

void save_cslam_done_callback(int32_t status, int32_t quality, const char* device_name)
{
    std::ostringstream line;
    line << "status:" << status << " quality:" << quality << " device name:" << nameOf(device_name);
    printLine(line.str());
}

void cslam_localized_callback(float percent, const char* device_name)
{
    std::ostringstream line;
    line << "percent:" << percent << " device name:" << nameOf(device_name);
    printLine(line.str());
}

void cslam_done_callback(int32_t status, const char* device_name)
{
    std::ostringstream line;
    line << "status:" << status << " device name:" << nameOf(device_name);
    printLine(line.str());
}
