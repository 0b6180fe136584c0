// SPDX-License-Identifier: MIT
#pragma once
// Test support: what a named thread of this process is doing, read from
// /proc/self/task. Tests wait on these to know that a thread has got past a
// step, instead of guessing how long the step takes.

#include <sys/syscall.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace testsupport {

// The folder of this process's thread named `name` in /proc, or an empty path.
inline std::filesystem::path taskNamed(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name)
            return task.path();
    }
    return {};
}

// The system call the thread named `name` is blocked in, and its first
// argument (/proc/self/task/TID/syscall); -1 when it runs or does not exist.
inline std::pair<long, std::string> blockedIn(const std::string& name)
{
    std::string call;
    std::string firstArgument;
    const std::filesystem::path task = taskNamed(name);
    if (!task.empty())
        std::ifstream(task / "syscall") >> call >> firstArgument;
    // A running thread shows "running" in place of a number.
    if (call.empty() || !std::isdigit(static_cast<unsigned char>(call[0])))
        return {-1, {}};
    return {std::stol(call), firstArgument};
}

// Whether the thread named `name` is asleep in a timed sleep, as the link's
// reader is in the pause after each pass over an open port.
inline bool sleepingInAPause(const std::string& name)
{
    const long call = blockedIn(name).first;
#ifdef SYS_nanosleep
    if (call == SYS_nanosleep)
        return true;
#endif
    return call == SYS_clock_nanosleep;
}

} // namespace testsupport
