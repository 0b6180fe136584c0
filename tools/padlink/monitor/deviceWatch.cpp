// SPDX-License-Identifier: MIT
#include "monitor/deviceWatch.h"

#include <utility>

#include "common/link.h"
#include "padLink/padLinkDriver.h"

namespace padlinktool {

DeviceWatch::DeviceWatch(Console& console, const std::string& device) : console_(console), device_(printable(device))
{
    registerLinkEventCallback([this](const LinkEvent& event) {
        if (event.kind != LinkEventKind::opened && event.kind != LinkEventKind::lost)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        changes_.push_back(event.kind == LinkEventKind::opened);
    });
}

DeviceWatch::~DeviceWatch()
{
    unregisterLinkEventCallback();
}

bool DeviceWatch::present()
{
    std::vector<bool> changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changes = std::exchange(changes_, {});
    }
    for (const bool opened : changes) {
        if (present_ && !opened) {
            letGoOfLostDevice();
            console_.print("[%s] device gone, waiting for it (the link reopens %s when it returns)\n",
                           timeStamp().c_str(), device_.c_str());
        } else if (!present_ && opened) {
            console_.print("[%s] device back: %s is open again\n", timeStamp().c_str(), device_.c_str());
        }
        present_ = opened;
    }
    return present_;
}

} // namespace padlinktool
