// SPDX-License-Identifier: MIT
#include "monitor/deviceWatch.h"

#include "common/link.h"

namespace padlinktool {

bool DeviceWatch::present()
{
    const bool open = linkIsOpen();
    if (present_ && !open) {
        letGoOfLostDevice();
        console_.print("[%s] device gone, waiting for it (the link reopens %s when it returns)\n",
                       timeStamp().c_str(), device_.c_str());
    } else if (!present_ && open)
        console_.print("[%s] device back: %s is open again\n", timeStamp().c_str(), device_.c_str());
    present_ = open;
    return open;
}

} // namespace padlinktool
