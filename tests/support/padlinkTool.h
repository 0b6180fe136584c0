// SPDX-License-Identifier: MIT
#pragma once
// padlink run as a user runs it: the built program (PADLINK_TOOL, defined by
// each test target that runs it) with the given arguments. Its standard input
// is a pipe the test writes to when stdinFromTest is set, otherwise empty.
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

inline std::unique_ptr<Process> padlink(std::vector<std::string> args, bool stdinFromTest = false)
{
    args.insert(args.begin(), PADLINK_TOOL);
    return std::make_unique<Process>(args, Process::Options{{}, "", stdinFromTest});
}

} // namespace testsupport
