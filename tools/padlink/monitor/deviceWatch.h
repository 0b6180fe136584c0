// SPDX-License-Identifier: MIT
#pragma once
// padlink monitor's wait for a device that went away: it follows the link's
// events and says when the device went and when the link has it again.

#include <string>
#include <vector>

#include "common/console.h"
#include "common/printable.h"
#include "padLink/linkEvents.h"

namespace padlinktool {

class DeviceWatch {
public:
    /// Follows the link's events from now on; the link has its device open.
    DeviceWatch(Console& console, const std::string& device);
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    /// An event of the link, in the order they came (LibraryMessages).
    void note(const LinkEvent& event);

    // True while the link has its device; says each time it went and came
    // back, in turn, also when both happened since the last call.
    bool present();

private:
    Console& console_;
    const std::string device_;
    bool present_ = true;
    std::vector<bool> changes_; // since the last call, in order: true opened, false lost
};

} // namespace padlinktool
