// SPDX-License-Identifier: MIT
// Fuzz target: streamprobe's SDK callbacks fed arbitrary frame records. The
// input is a series of records, each a kind byte followed by the fields that
// kind needs; sizes and counts are taken as given (negative, huge, zero), and
// pixel pointers are null or point at as many bytes as the record claims, as
// the SDK promises.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stdoutAside.h"
#include "streamCallbacks.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    template <typename T>
    T take()
    {
        T value{};
        const size_t n = std::min(sizeof value, size_ - std::min(at_, size_));
        std::memcpy(&value, data_ + at_, n);
        at_ += sizeof value;
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Largest buffer this target allocates for claimed pixels; records claiming
// more (but no more than the program copies) get a null pointer instead.
constexpr uint64_t kMaxBacked = 1 << 20;

// A pointer honouring the SDK's promise for `claimed` bytes, or null.
template <typename Byte>
Byte* pixelsFor(uint64_t claimed, bool wantNull, std::vector<std::vector<uint8_t>>& keep)
{
    if (wantNull)
        return nullptr;
    if (claimed > kMaxFrameBytes) {
        keep.emplace_back(16); // beyond what the program may copy: it must not read
        return reinterpret_cast<Byte*>(keep.back().data());
    }
    if (claimed > kMaxBacked)
        return nullptr;
    keep.emplace_back(static_cast<size_t>(claimed) + 1, 0x5A);
    return reinterpret_cast<Byte*>(keep.back().data());
}

uint64_t claimedBytes(int32_t width, int32_t height)
{
    return width > 0 && height > 0 ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const padlinkkit::StdoutAside aside; // report lines are not what is fuzzed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    std::vector<std::vector<uint8_t>> keep;
    while (!in.empty()) {
        const uint8_t kind = in.take<uint8_t>();
        switch (kind % 5) {
        case 0: {
            Fisheye_images frame{};
            frame.image_number = in.take<int32_t>();
            frame.id = in.take<int64_t>();
            const uint8_t nullMask = in.take<uint8_t>();
            for (int slot = 0; slot < 4; ++slot) {
                frame.images[slot].width = in.take<int16_t>();
                frame.images[slot].height = in.take<int16_t>();
                if (in.take<uint8_t>() & 1) // occasionally huge dimensions
                    frame.images[slot].width = in.take<int32_t>();
                frame.images[slot].data = pixelsFor<int8_t>(
                    claimedBytes(frame.images[slot].width, frame.images[slot].height), nullMask >> slot & 1, keep);
            }
            fisheye_register_callback(&frame, "fuzz");
            break;
        }
        case 1: {
            Color_Image image{};
            image.codec = static_cast<Color_Image_Codec>(in.take<uint8_t>() % 5);
            image.width = in.take<int32_t>();
            image.height = in.take<int32_t>();
            image.data_size = in.take<uint32_t>() >> (in.take<uint8_t>() % 32);
            image.data = pixelsFor<uint8_t>(image.data_size, in.take<uint8_t>() & 1, keep);
            rgb_register_callback(&image, "fuzz");
            break;
        }
        case 2: {
            Slam_Pose pose{};
            pose.position = {in.take<float>(), in.take<float>(), in.take<float>()};
            slam_register_callback(pose, "fuzz");
            break;
        }
        case 3:
            gesture_register_callback(Gesture_Data{}, "fuzz");
            break;
        default:
            save_cslam_done_callback(in.take<int32_t>(), in.take<int32_t>(), "fuzz");
            cslam_localized_callback(in.take<float>(), "fuzz");
            cslam_done_callback(in.take<int32_t>(), "fuzz");
            break;
        }
        keep.clear();
    }
    return 0;
}
