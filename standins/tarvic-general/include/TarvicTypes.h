// SPDX-License-Identifier: MIT
#ifndef TARVIC_TYPES_H
#define TARVIC_TYPES_H
/* Records, enumerations and callback types of the tracking-camera device SDK. */

#include <stdbool.h>
#include <stdint.h>

typedef enum { NORMAL = 0, VISION_ONLY = 1, VISION_WITH_GYRO = 2 } SLAM_START_MODE;
typedef enum { ONLY_USB = 0, ONLY_DRIVER = 1, USB_AND_DRIVER = 2 } DEVICE_SUPPORT;
typedef enum { YUYV = 0, YUV420p = 1, JPEG = 2, NV12 = 3, BITSTREAM = 4 } Color_Image_Codec;

typedef struct {
    char buffer[255]; /* NUL-terminated version text */
} Version_Struct;

typedef struct {
    char id[100];  /* the device's identifier text */
    void* handle;  /* names the device in every later call */
} Device_Item;

typedef struct {
    Device_Item item[20];
    int32_t cap;
    int32_t size; /* valid entries at the front of item */
} Devices;

typedef struct {
    int32_t width;
    int32_t height;
    int8_t* data; /* width * height bytes, one per pixel */
} gray_scale_image;

typedef struct {
    double host_timestamp;
    int64_t edge_timestamp_us;
    gray_scale_image images[4];
    int32_t image_number; /* leading slots that hold an image */
    int64_t id;
} Fisheye_images;

typedef struct {
    Color_Image_Codec codec;
    int32_t width;
    int32_t height;
    uint8_t* data;
    uint32_t data_size; /* bytes at data */
    double host_timestamp;
    int64_t edge_timestamp_us;
} Color_Image;

typedef struct {
    float x, y, z;
} Vector_3;

typedef struct {
    float x, y, z, w;
} Vector_4;

typedef struct {
    Vector_3 position;
    Vector_3 orientation;
    Vector_4 quaternion;
    double confidence;
    double host_timestamp;
    long long edge_timestamp;
} Slam_Pose;

typedef struct {
    Slam_Pose pose[52];
    float scale[2];
    int32_t status[2];
    double timestamp[2];
    double fisheye_timestamp;
} Gesture_Data;

/* Callbacks; the last argument is always the device's name. */
typedef void (*fisheye_callback_ptr)(Fisheye_images*, const char*);
typedef void (*rgb_callback_ptr)(Color_Image*, const char*);
typedef void (*slam_callback_ptr)(Slam_Pose, const char*);
typedef void (*gesture_callback_ptr)(Gesture_Data, const char*);
typedef void (*save_cslam_done_ptr)(int32_t status, int32_t quality, const char*);
typedef void (*cslam_done_ptr)(int32_t status, const char*);
typedef void (*cslam_localized_ptr)(float percent, const char*);

#endif
