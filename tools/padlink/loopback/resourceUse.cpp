// SPDX-License-Identifier: MIT
#include "loopback/resourceUse.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace padlinktool {

ResourceUse ResourceUse::now()
{
    ResourceUse use;
    long pages = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    // The second statm field counts resident pages, hence the page size. If it can't be read, the
    // figure is 0.
    use.rssMiB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
    std::error_code error;
    // The count includes the descriptor this listing itself holds open, alike in each call, so
    // comparisons still hold.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++use.descriptors;
    return use;
}

} // namespace padlinktool
