// SPDX-License-Identifier: MIT
// The library's output: whole messages through the standard streams
// (libraryOutput.h).
#include "libraryOutput.h"

#include <ostream>

namespace padlinkmessages {

std::recursive_mutex& outputLock()
{
    static std::recursive_mutex lock;
    return lock;
}

void printWhole(std::ostream& stream, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputLock());
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
}

} // namespace padlinkmessages
