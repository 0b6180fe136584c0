// SPDX-License-Identifier: MIT
#include "common/portsCommandLine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/commandLine.h"
#include "common/printable.h"

namespace padlinktool {

namespace {

// A --root that is not there would read as a system without serial ports.
CLI::Validator existingFolder()
{
    // A failed check throws PlainUsageError from inside the parse instead of returning a message,
    // so reaching the return means the folder passed.
    return CLI::Validator(
        [](std::string& path) -> std::string {
            struct stat node {};
            // stat follows symbolic links, so a link that leads to a folder is accepted. The path
            // goes through printable because it is echoed on the terminal.
            if (stat(path.c_str(), &node) != 0)
                throw PlainUsageError("--root " + printable(path) + ": " + std::strerror(errno));
            if (!S_ISDIR(node.st_mode))
                throw PlainUsageError("--root " + printable(path) + " is not a folder");
            return "";
        },
        "");
}

} // namespace

// Nothing runs here: CLI11 keeps references to the fields of options and writes to them during the
// parse, so options must outlive app's parsing.
CLI::App* addPortsCommand(CLI::App& app, PortsOptions& options)
{
    auto* command = app.add_subcommand(
        "ports", "List serial ports with hardware behind them and their stable names; -v: what the system knows of each");
    command->add_flag("-v,--verbose", options.verbose,
                      "Driver, USB identity, by-id and by-path names, latency timer, access, holders, and services "
                      "that may take the port");
    command->add_flag("-a,--all", options.all,
                      "Every terminal device in /dev (virtual consoles, tty, ...), and the pseudo-terminals that "
                      "programs play devices on (not the sessions' terminals), same fields");
    // No needs() ties --probe to -v or --json, so whoever reads the options must expect probe to
    // be set on its own.
    command->add_flag("--probe", options.probe,
                      "With -v or --json: open each port no other process holds and see whether it takes "
                      "1,000,000 baud 8N1 (opening raises DTR, which resets some boards)");
    command->add_flag("--json", options.json, "The same facts as one JSON document");
    // capture_default_str copies the current value of options.root into the help, so the default
    // must be in place before this call. The folder check runs on a value given on the command
    // line, not on that default.
    command->add_option("--root", options.root, "Folder taken as / for sys/, dev/, run/udev and udev's rules")
        ->type_name("DIR")
        ->check(existingFolder())
        ->capture_default_str();
    return command;
}

CLI::App* addUdevRuleCommand(CLI::App& app, UdevRuleOptions& options)
{
    auto* command = app.add_subcommand(
        "udev-rule", "Print or install a udev rule for a USB adapter: /dev/padlink/NAME, access for the logged-in "
                     "user, ModemManager kept away");
    // DEVICE and --name are needed to write a rule, not to list or remove one:
    // runUdevRule says so when they are missing.
    auto* device = command->add_option("DEVICE", options.device,
                                       "The adapter's port, e.g. /dev/ttyUSB0 or a /dev/serial/by-id name");
    auto* name = command->add_option("--name", options.name,
                                     "The rule makes /dev/padlink/NAME (letters, digits, '.', '_', '-'); needed "
                                     "with DEVICE")
                     ->type_name("NAME");
    auto* install = command->add_flag("--install", options.install,
                                      "As root: write /etc/udev/rules.d/61-padlink-NAME.rules, reload udev and "
                                      "apply the rule to the adapter");
    // CLI11 records an exclusion on both options, so "--remove a --name b" is refused in either
    // order.
    auto* remove = command->add_option("--remove", options.remove,
                                       "As root: remove the rule that makes /dev/padlink/NAME, reload udev and apply "
                                       "that to the adapters it picks")
                       ->type_name("NAME")
                       ->excludes(device)
                       ->excludes(name)
                       ->excludes(install);
    // With the exclusions of --remove, this leaves three separate uses: list, remove, or write a
    // rule from DEVICE and --name. --root combines with each of them.
    command->add_flag("--list", options.list, "List the padlink rules installed, what each picks and where it is now")
        ->excludes(device)
        ->excludes(name)
        ->excludes(install)
        ->excludes(remove);
    command->add_option("--root", options.root, "Folder taken as / for sys/, dev/, etc/udev and udevadm")
        ->type_name("DIR")
        ->check(existingFolder())
        ->capture_default_str();
    return command;
}

} // namespace padlinktool
