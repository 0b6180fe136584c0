// SPDX-License-Identifier: MIT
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
/// The device is opened once more by padlink, for that reason and to read its
/// line settings, and kept open until stopLink, so its DTR line rises once. With `awaitAbsent`, a
/// device whose node does not exist yet is no failure: nothing is opened or
/// started (linkIsOpen stays false), and the caller calls again once the node
/// is there, so that what appears is checked as a device present at the start is.
bool startLink(const std::string& device, const RecvDataHandler& onBytes, std::string& error,
               bool awaitAbsent = false);
/// Stops the link. The device's line settings as padlink found them are put
/// back unless `restoreSettings` is false: padlink's check descriptor stays
/// open for that until here, so DTR does not drop between the link's close
/// and the settings' return. (A device the link opened only after it
/// appeared, or that went away meanwhile, keeps the link's settings.)
void stopLink(bool restoreSettings = true);

/// Whether the link has its port open now (false while the device is away).
bool linkIsOpen();

/// Closes padlink's own descriptor of a device that went away, without
/// putting its settings back: held, it would keep the kernel from freeing the
/// device's name, and an adapter plugged in again would come back under
/// another one.
void letGoOfLostDevice();

enum class SendOutcome {
    sent,       ///< every byte
    deviceGone, ///< the device went away; the link reopens it when it returns
    failed,     ///< a write error, or the line stayed blocked too long
};

/// Sends every byte, waiting while the output queue is full, for at most
/// `patienceMs` without progress; `done` counts the bytes that went out.
SendOutcome sendEvery(const uint8_t* data, size_t size, size_t& done, int patienceMs = 2000);

/// sendEvery, for callers that only need to know whether all went out.
bool sendAll(const uint8_t* data, size_t size, int patienceMs = 2000);

/// CPU time the link's reader thread has used so far, in seconds.
double readerCpuSeconds();

} // namespace padlinktool
