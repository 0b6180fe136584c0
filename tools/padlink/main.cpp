// SPDX-License-Identifier: MIT
// padlink: a command-line host for the serial link library.

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/commandLine.h"
#include "common/commands.h"
#include "common/console.h"
#include "common/portsCommandLine.h"
#include "stdoutAside.h"
#include "common/printable.h"

// Whatever a device, a file or another process hands padlink, it ends with
// a message, never an abort.
int main(int argc, char** argv)
try {
    using namespace padlinktool;
    // Before any file is opened (monitor's --log): with a standard stream
    // closed, that file would take its number and receive what is meant for it.
    padlinkkit::openStandardDescriptors();
    takeStopSignals(); // before any thread starts
    CLI::App app{"padlink: list serial ports, monitor a peripheral, tap a program's traffic with its device, and self-test the link on a virtual peripheral"};
    app.formatter(plainHelpFormatter()); // before the subcommands, which take it over
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", std::string("padlink ") + PADLINK_VERSION);

    PortsOptions ports;
    auto* portsCommand = addPortsCommand(app, ports);
    UdevRuleOptions udevRule;
    auto* udevRuleCommand = addUdevRuleCommand(app, udevRule);

    MonitorOptions monitor;
    auto* monitorCommand = addMonitorCommand(app, monitor);
    LoopbackOptions loopback;
    auto* loopbackCommand = addLoopbackCommand(app, loopback);
    PeripheralCommandOptions peripheral;
    auto* peripheralCommand = addPeripheralCommand(app, peripheral);
    TapOptions tap;
    auto* tapCommand = addTapCommand(app, tap);

    std::vector<std::string> argText = withTimestampsForm(argc, argv);
    std::vector<char*> stampedArgs;
    for (std::string& arg : argText)
        stampedArgs.push_back(arg.data());
    argv = stampedArgs.data();
    // `padlink help [COMMAND]` is read as `padlink [COMMAND] --help`.
    std::vector<char*> helpArgs;
    if (argc > 1 && std::string(argv[1]) == "help") {
        helpArgs.assign(argv, argv + argc);
        helpArgs.erase(helpArgs.begin() + 1);
        static char helpFlag[] = "--help";
        helpArgs.push_back(helpFlag);
        argc = static_cast<int>(helpArgs.size());
        argv = helpArgs.data();
    }
    // The parser answers --version at once, whatever follows it.
    if (argc > 2 && (std::string(argv[1]) == "--version" || std::string(argv[1]) == "-V")) {
        printError("%s takes nothing after it, not '%s'; run 'padlink --help'", argv[1], printable(argv[2]).c_str());
        return 2;
    }
    // CLI11 would only say that a subcommand is required; name the word instead.
    if (argc > 1 && argv[1][0] != '-' &&
        app.get_subcommands([&](CLI::App* command) { return command->get_name() == argv[1]; }).empty()) {
        printError("unknown command '%s' (commands: ports, udev-rule, monitor, tap, loopback, peripheral)",
                   printable(argv[1]).c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        printError("%s", usageErrorText(app, error, argc, argv).c_str());
        return 2;
    }

    if (udevRuleCommand->parsed())
        return runUdevRule(udevRule);
    if (portsCommand->parsed())
        return runPorts(ports);
    if (monitorCommand->parsed()) {
        settleMonitorOptions(monitor);
        return runMonitor(monitor);
    }
    if (loopbackCommand->parsed())
        return runLoopback(loopback);
    if (tapCommand->parsed())
        return runTap(tap);
    if (peripheralCommand->parsed() && !peripheral.replayFile.empty())
        return runReplay(peripheral);
    return runPeripheral(peripheral);
} catch (const std::exception& error) {
    padlinktool::printError("%s", padlinktool::printable(error.what()).c_str());
    return 2;
}
