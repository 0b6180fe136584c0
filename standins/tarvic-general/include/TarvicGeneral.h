// SPDX-License-Identifier: MIT
#ifndef TARVIC_GENERAL_H
#define TARVIC_GENERAL_H
/* Functions of the tracking-camera device SDK. A `void*` first argument is a
 * device's handle from get_devices_until_timeout. */

#include "TarvicTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares, with C linkage, the calls a host makes on the camera SDK: it searches for devices,
// then passes the handle of one it found to every other device call. Fisheye, pose, colour and
// gesture data each have a start call and a separate call that registers a callback of their own
// type.
bool get_sdk_version(Version_Struct* version);
Devices* get_devices_until_timeout(double timeout, char* text, SLAM_START_MODE mode, DEVICE_SUPPORT support);

bool start_fisheye(void* handle);
bool register_fisheye_callback(void* handle, fisheye_callback_ptr callback);
bool start_slam(void* handle);
bool register_slam_callback(void* handle, slam_callback_ptr callback);
bool start_rgb(void* handle);
bool register_rgb_callback(void* handle, rgb_callback_ptr callback);
bool set_gesture_platform(void* handle, int32_t platform, bool flag);
bool start_gesture(void* handle);
bool register_gesture_slam_keypoints_callback(void* handle, gesture_callback_ptr callback);

// The save callback receives a quality besides the status, while the load callback below receives
// the status alone.
bool save_map_and_switch_to_Cslam(void* handle, const char* path, save_cslam_done_ptr done,
                                  cslam_localized_ptr localized);
bool load_map_and_switch_to_Cslam(void* handle, const char* path, cslam_done_ptr done,
                                  cslam_localized_ptr localized);

#ifdef __cplusplus
}
#endif

#endif
