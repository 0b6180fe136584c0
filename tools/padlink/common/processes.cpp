// SPDX-License-Identifier: MIT
#include "common/processes.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace padlinktool {

// Collects the all-digit names in /proc as process IDs, leaves out this process and sorts the rest
// by number; a /proc that cannot be opened gives an empty list instead of an exception.
std::vector<int> otherProcesses()
{
    std::vector<int> pids;
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") == std::string::npos && pid != self)
            pids.push_back(std::stoi(pid));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace padlinktool
