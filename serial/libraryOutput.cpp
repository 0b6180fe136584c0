// SPDX-License-Identifier: MIT
// The library's output: whole messages through the standard streams
// (libraryOutput.h).
#include "libraryOutput.h"

#include "messageSink.h"

#include <iostream>

namespace padlinkmessages {

std::recursive_mutex& outputLock()
{
    static std::recursive_mutex lock;
    return lock;
}

void printWhole(LinkMessageLevel level, std::ostream& stream, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputLock());
    sendToChosenPlace(level, stream, text);
}

void printWhole(std::ostream& stream, const std::string& text)
{
    printWhole(&stream == &std::cout ? LinkMessageLevel::info : LinkMessageLevel::warning, stream, text);
}

} // namespace padlinkmessages
