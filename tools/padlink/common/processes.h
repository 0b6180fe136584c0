// SPDX-License-Identifier: MIT
#pragma once
// The processes running on this system, as /proc lists them: where padlink
// looks for a port's holders and for the desktop services that may take it.

#include <vector>

namespace padlinktool {

/// The IDs of the running processes other than this one, from /proc, in order.
std::vector<int> otherProcesses();

} // namespace padlinktool
