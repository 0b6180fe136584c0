// SPDX-License-Identifier: MIT
// Fuzz target: the simulated SDK's map-file reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mapFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<tarvicsim::KeyFrame> frames;
    const tarvicsim::MapStatus status = tarvicsim::decodeMap(data, size, frames);
    // A map that reads back must encode to exactly the bytes it came from.
    if (status == tarvicsim::MapOk && tarvicsim::encodeMap(frames) != std::vector<uint8_t>(data, data + size))
        __builtin_trap();
    return 0;
}
