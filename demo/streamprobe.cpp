// SPDX-License-Identifier: MIT
// streamprobe: starts the fisheye, pose, colour and gesture streams of every
// tracking-camera device, reports their frame rates, and on the keys "s" and
// "l" saves or loads the first device's map ("map.bin"). Runs until killed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "TarvicGeneral.h"
#include "streamCallbacks.h"

namespace {

constexpr const char* kMapPath = "map.bin";
constexpr int kMaxListedDevices = 20;

void printSdkVersion()
{
    Version_Struct version{};
    if (!get_sdk_version(&version))
        return;
    // The SDK promises a NUL inside the buffer; never read past it regardless.
    printLine("SDK version:" + std::string(version.buffer, strnlen(version.buffer, sizeof version.buffer)));
}

int deviceCount(const Devices* devices)
{
    if (devices == nullptr)
        return 0;
    return std::max(0, std::min(devices->size, kMaxListedDevices));
}

void startStreams(void* handle)
{
    if (start_fisheye(handle))
        register_fisheye_callback(handle, fisheye_register_callback);
    if (start_slam(handle))
        register_slam_callback(handle, slam_register_callback);
    if (start_rgb(handle))
        register_rgb_callback(handle, rgb_register_callback);
    set_gesture_platform(handle, 0, true);
    if (start_gesture(handle))
        register_gesture_slam_keypoints_callback(handle, gesture_register_callback);
}

void handleKey(int key, const Devices* devices)
{
    if (key != 's' && key != 'l')
        return;
    if (deviceCount(devices) == 0) {
        printLine("no device: map command ignored");
        return;
    }
    void* first = devices->item[0].handle;
    if (key == 's')
        save_map_and_switch_to_Cslam(first, kMapPath, save_cslam_done_callback, cslam_localized_callback);
    else
        load_map_and_switch_to_Cslam(first, kMapPath, cslam_done_callback, cslam_localized_callback);
}

} // namespace

int main()
{
    printSdkVersion();

    // The list belongs to the SDK and stays valid for the whole run.
    Devices* devices = get_devices_until_timeout(10.0, nullptr, NORMAL, ONLY_USB);
    for (int i = 0; i < deviceCount(devices); ++i)
        startStreams(devices->item[i].handle);

    // At end of input every read returns at once; the loop keeps turning
    // once a millisecond and the streams go on until the program is killed.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        handleKey(std::getchar(), devices);
    }
}
