// SPDX-License-Identifier: MIT
#include "mapFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tarvicsim {
namespace {

// Turns key frames into the bytes of a map file and back. writeMapFile builds the whole file in
// memory before writing it; readMapFile bounds the length, loads the file whole and leaves the
// checking of its contents to decodeMap. Numbers pass through putU32 and getU32 byte by byte, so
// the format does not depend on the host's byte order.
constexpr char kMagic[8] = {'T', 'V', 'M', 'A', 'P', '\0', '\r', '\n'};

uint32_t fnv1a(const uint8_t* data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 16777619u;
    }
    return hash;
}

void putU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t getU32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void putFloat(std::vector<uint8_t>& out, float value)
{
    uint32_t bits;
    // Copies the bit pattern; reading the float through a uint32_t pointer would break the
    // aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    putU32(out, bits);
}

float getFloat(const uint8_t* at)
{
    const uint32_t bits = getU32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

std::vector<uint8_t> encodeMap(const std::vector<KeyFrame>& frames)
{
    std::vector<uint8_t> payload;
    payload.reserve(frames.size() * 12);
    for (const KeyFrame& frame : frames) {
        putFloat(payload, frame.x);
        putFloat(payload, frame.y);
        putFloat(payload, frame.z);
    }
    std::vector<uint8_t> file(kMagic, kMagic + sizeof kMagic);
    putU32(file, kMapVersion);
    putU32(file, static_cast<uint32_t>(payload.size()));
    putU32(file, fnv1a(payload.data(), payload.size()));
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

MapStatus decodeMap(const uint8_t* data, size_t size, std::vector<KeyFrame>& frames)
{
    // Too short for a header: 12 bytes with a wrong magic are MapCorrupt, 12 with the right one
    // MapTruncated, and fewer than 8 are MapTruncated whatever they hold.
    if (size < kMapHeaderSize)
        return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) != 0 ? MapCorrupt
                                                                                      : MapTruncated;
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return MapCorrupt;
    if (getU32(data + 8) != kMapVersion)
        return MapUnsupportedVersion;
    const uint32_t payloadSize = getU32(data + 12);
    // A frame takes 12 bytes, so 24 is two frames and 25 is refused; the loop below relies on this
    // to read whole frames only.
    if (payloadSize > kMaxMapPayload || payloadSize % 12 != 0)
        return MapCorrupt;
    // The subtraction cannot wrap, since size is at least kMapHeaderSize by now.
    if (size - kMapHeaderSize < payloadSize)
        return MapTruncated;
    if (size - kMapHeaderSize > payloadSize)
        return MapCorrupt; // trailing bytes
    const uint8_t* payload = data + kMapHeaderSize;
    if (fnv1a(payload, payloadSize) != getU32(data + 16))
        return MapCorrupt;
    // Cleared only after every check has passed, so a refused map leaves the caller's frames as
    // they were.
    frames.clear();
    for (size_t at = 0; at < payloadSize; at += 12)
        frames.push_back({getFloat(payload + at), getFloat(payload + at + 4), getFloat(payload + at + 8)});
    return MapOk;
}

MapStatus writeMapFile(const std::string& path, const std::vector<KeyFrame>& frames)
{
    const std::vector<uint8_t> file = encodeMap(frames);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // Closing flushes the buffer, so a late write error still shows in the stream state tested
    // next, as does a failed open.
    out.close();
    return out ? MapOk : MapWriteFailed;
}

MapStatus readMapFile(const std::string& path, std::vector<KeyFrame>& frames)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return MapMissing;
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    // tellg gives -1 on failure, and the upper bound is applied before memory is allocated for the
    // file.
    if (length < 0 || static_cast<uint64_t>(length) > kMaxMapPayload + kMapHeaderSize)
        return MapCorrupt;
    in.seekg(0);
    std::vector<uint8_t> file(static_cast<size_t>(length));
    in.read(reinterpret_cast<char*>(file.data()), length);
    if (!in)
        return MapTruncated;
    return decodeMap(file.data(), file.size(), frames);
}

} // namespace tarvicsim
