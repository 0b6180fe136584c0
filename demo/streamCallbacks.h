// SPDX-License-Identifier: MIT
#pragma once
// streamprobe's SDK callbacks and the per-stream state they keep: the latest
// fisheye frame set and colour frame, a frame-rate counter per stream, and the
// report lines they print.

#include <cstdint>
#include <string>

#include "TarvicTypes.h"
#include "fps_count.h"

// Latest frames; their pixel buffers belong to the program.
extern Fisheye_images fisheye_image;
extern Color_Image color_image;

extern FpsCount fe_fps;
extern FpsCount rgb_fps;
extern FpsCount slam_fps;

void fisheye_register_callback(Fisheye_images* images, const char* device_name);
void rgb_register_callback(Color_Image* image, const char* device_name);
void slam_register_callback(Slam_Pose pose, const char* device_name);
void gesture_register_callback(Gesture_Data data, const char* device_name);
void save_cslam_done_callback(int32_t status, int32_t quality, const char* device_name);
void cslam_localized_callback(float percent, const char* device_name);
void cslam_done_callback(int32_t status, const char* device_name);

// Writes one whole line and flushes; lines from different threads never mix.
void printLine(const std::string& line);

// Largest frame or slot the program copies; larger ones keep their values
// but not their pixels.
constexpr uint64_t kMaxFrameBytes = 64ull << 20;
