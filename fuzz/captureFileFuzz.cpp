// SPDX-License-Identifier: MIT
// Fuzz target: padlink's capture reader on arbitrary text. Whatever it
// accepts, written again record by record, must read back to the same chunks.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/captureFile.h"

namespace {

using padlinktool::Capture;
using padlinktool::CaptureRecord;

std::string chunksOf(const Capture& capture)
{
    std::string text;
    for (const CaptureRecord& record : capture.records) {
        if (!record.event.empty())
            continue;
        text += padlinktool::captureLine(0, record.direction, record.bytes.data(), record.bytes.size());
        text += "\n";
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    Capture capture;
    try {
        capture = padlinktool::readCapture(text, "input");
    } catch (const padlinktool::CaptureError&) {
        return 0;
    }
    const std::string chunks = chunksOf(capture);
    std::istringstream again("{\"format\":\"padlink capture\",\"version\":1}\n" + chunks);
    if (chunksOf(padlinktool::readCapture(again, "again")) != chunks)
        __builtin_trap();
    return 0;
}
