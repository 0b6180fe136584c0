// SPDX-License-Identifier: MIT
#pragma once
// Test support for tap and replay: a host program not written here (a
// pyserial script, tests/padlink/serialHost.py) and the bytes of a capture.

#include "common/captureFile.h"
#include "support/process.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

inline bool pyserialInstalled()
{
    return Process({"/usr/bin/python3", "-c", "import serial"}, Process::Options{{}, "/", false}).wait() == 0;
}

// Runs serialHost.py with `args`; its standard input comes from the test
// when `stdinFromTest`.
inline std::unique_ptr<Process> serialHost(std::vector<std::string> args, bool stdinFromTest = false)
{
    args.insert(args.begin(), {"/usr/bin/python3", SERIAL_HOST});
    return std::make_unique<Process>(args, Process::Options{{}, "", stdinFromTest});
}

// Every byte a capture holds in `direction`, in order.
inline std::string bytesOf(const padlinktool::Capture& capture, padlinktool::Direction direction)
{
    std::string bytes;
    for (const padlinktool::CaptureRecord& record : capture.records)
        if (record.event.empty() && record.direction == direction)
            bytes.append(record.bytes.begin(), record.bytes.end());
    return bytes;
}

} // namespace testsupport
