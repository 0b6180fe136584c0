// SPDX-License-Identifier: MIT
#include "monitor/deviceWatch.h"

#include <utility>

#include "common/link.h"

namespace padlinktool {

// Queues the link's opened and lost events in note and replays them in present, which keeps the
// current state and prints a line for each change. Neither takes a lock, so both belong on one
// thread.
DeviceWatch::DeviceWatch(Console& console, const std::string& device) : console_(console), device_(printable(device))
{
}

void DeviceWatch::note(const LinkEvent& event)
{
    if (event.kind == LinkEventKind::opened || event.kind == LinkEventKind::lost)
        changes_.push_back(event.kind == LinkEventKind::opened);
}

bool DeviceWatch::present()
{
    const std::vector<bool> changes = std::exchange(changes_, {});
    for (const bool opened : changes) {
        // A repeated event changes nothing: lost, lost, opened prints one loss and one return.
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
