#pragma once
// padlink's use of the library, exactly as any host calls it: name the device,
// register the callback, start, send, stop.

#include <cstddef>
#include <cstdint>
#include <string>

#include "padLink/padLinkDriver.h"

namespace padlinktool {

/// Starts the link on `device`. On failure returns false with a one-line
/// reason in `error` (the library itself only prints on standard output).
bool startLink(const std::string& device, const RecvDataHandler& onBytes, std::string& error);
void stopLink();

/// Sends every byte, waiting while the output queue is full; false on a
/// write error or when the line stays blocked for `patienceMs`.
bool sendAll(const uint8_t* data, size_t size, int patienceMs = 2000);

/// CPU time the link's reader thread has used so far, in seconds.
double readerCpuSeconds();

} // namespace padlinktool
