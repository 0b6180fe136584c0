// SPDX-License-Identifier: MIT
#pragma once
// The options of the commands that look at the system's ports rather than
// drive a link: ports and udev-rule. Each returns its subcommand.

#include <CLI/CLI.hpp>

#include "common/commands.h"

namespace padlinktool {

CLI::App* addPortsCommand(CLI::App& app, PortsOptions& options);
CLI::App* addUdevRuleCommand(CLI::App& app, UdevRuleOptions& options);

} // namespace padlinktool
