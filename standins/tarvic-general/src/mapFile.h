// SPDX-License-Identifier: MIT
#pragma once
// The simulator's map file: a fixed header and a payload of key frames.
//
//   offset 0   magic "TVMAP\0\r\n" (8 bytes)
//   offset 8   format version, little-endian uint32 (currently 1)
//   offset 12  payload size in bytes, little-endian uint32
//   offset 16  FNV-1a 32-bit hash of the payload, little-endian uint32
//   offset 20  payload: key frames of 3 little-endian floats (x, y, z)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvicsim {

struct KeyFrame {
    float x, y, z;
};

// Outcome of reading a map, as reported to the load callback.
enum MapStatus : int32_t {
    MapOk = 0,
    MapWriteFailed = -1,
    MapMissing = -2,
    MapTruncated = -3,
    MapCorrupt = -4,
    MapUnsupportedVersion = -5,
};

constexpr size_t kMapHeaderSize = 20;
constexpr uint32_t kMapVersion = 1;
constexpr uint32_t kMaxMapPayload = 64u << 20;

std::vector<uint8_t> encodeMap(const std::vector<KeyFrame>& frames);

// Checks an in-memory map file; on MapOk fills `frames`. Never reads past `size`.
MapStatus decodeMap(const uint8_t* data, size_t size, std::vector<KeyFrame>& frames);

MapStatus writeMapFile(const std::string& path, const std::vector<KeyFrame>& frames);
MapStatus readMapFile(const std::string& path, std::vector<KeyFrame>& frames);

} // namespace tarvicsim
