// SPDX-License-Identifier: MIT
#pragma once
// How padlink's options read in --help and in their error messages: value
// names a user understands (SECONDS, DEVICE, hex|text|frames) instead of the
// parser's type names, defaults in the description, numbers checked with a
// message in plain words, and usage errors that point at the right --help.

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/commands.h"

namespace padlinktool {

/// Help layout for every command: "--seconds SECONDS  How long (default: 3)".
/// Options left with the parser's own type name show their own name instead
/// ("--root ROOT").
std::shared_ptr<CLI::Formatter> plainHelpFormatter();

/// A usage error whose message is complete as it stands.
class PlainUsageError : public CLI::ParseError {
public:
    explicit PlainUsageError(std::string message)
        : CLI::ParseError(std::move(message), CLI::ExitCodes::ValidationError)
    {
    }
};

/// The accepted values of a number option and how to name them.
struct NumberRule {
    const char* valueName; ///< in --help, e.g. "SECONDS"
    const char* meaning;   ///< in errors, e.g. "a number of seconds"
    double min, max;
    bool whole = false;    ///< only whole numbers
    const char* zeroMeans = nullptr; ///< when set, 0 is accepted below `min` and means this
};

/// "--seconds must be a number of seconds between 0.1 and 86400".
std::string numberRuleText(const std::string& option, const NumberRule& rule);

/// Adds a number option checked against `rule`.
CLI::Option* addNumberOption(CLI::App& command, const std::string& name, double& value, const NumberRule& rule,
                             const std::string& help);
CLI::Option* addNumberOption(CLI::App& command, const std::string& name, int& value, const NumberRule& rule,
                             const std::string& help);
CLI::Option* addNumberOption(CLI::App& command, const std::string& name, size_t& value, const NumberRule& rule,
                             const std::string& help);

/// Adds an option taking one of `choices`, shown as "a|b|c".
CLI::Option* addChoiceOption(CLI::App& command, const std::string& name, std::string& value,
                             const std::vector<std::string>& choices, const std::string& help);

/// The line for a usage error: the parser's message and the help to read,
/// that of the subcommand named on the command line when there is one.
std::string usageErrorText(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv);

/// The options of the commands that drive a link; each returns its subcommand.
CLI::App* addMonitorCommand(CLI::App& app, MonitorOptions& options);
CLI::App* addLoopbackCommand(CLI::App& app, LoopbackOptions& options);
CLI::App* addPeripheralCommand(CLI::App& app, PeripheralCommandOptions& options);
CLI::App* addTapCommand(CLI::App& app, TapOptions& options);

/// The arguments with a bare --timestamps (not followed by a form) written
/// --timestamps=time: the option's value is optional, and DEVICE must not be
/// taken for it.
std::vector<std::string> withTimestampsForm(int argc, char** argv);

/// A --rate the line cannot carry still runs (it shows how the link copes
/// with a backlog), but not without a warning on standard error.
void warnAboveLineRate(double rate);

/// Settles options given in two spellings (--linger); warns of deprecated ones.
void settleMonitorOptions(MonitorOptions& options);

} // namespace padlinktool
