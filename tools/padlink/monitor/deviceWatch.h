// SPDX-License-Identifier: MIT
#pragma once
// padlink monitor's wait for a device that went away: it follows the link's
// port and says when the device went and when the link has it again.

#include <string>

#include "common/console.h"
#include "common/printable.h"

namespace padlinktool {

class DeviceWatch {
public:
    DeviceWatch(Console& console, const std::string& device) : console_(console), device_(printable(device)) {}

    // True while the port is open; says so when that changed.
    bool present();

private:
    Console& console_;
    const std::string device_;
    bool present_ = true;
};

} // namespace padlinktool
