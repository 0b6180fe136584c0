// SPDX-License-Identifier: MIT
#pragma once
// Resident memory and open descriptors of this process, to show that a long
// padlink loopback run does not grow.

namespace padlinktool {

struct ResourceUse {
    double rssMiB = 0;
    int descriptors = 0;

    static ResourceUse now();
};

} // namespace padlinktool
