// padlink: a command-line host for the serial link library.

#include <signal.h>

#include <atomic>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "commandLine.h"
#include "commands.h"
#include "console.h"

namespace padlinktool {
namespace {
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }
} // namespace

bool interrupted()
{
    return stopRequested.load();
}

void installInterruptHandler()
{
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace padlinktool

int main(int argc, char** argv)
{
    using namespace padlinktool;
    CLI::App app{"padlink: list serial ports, monitor a peripheral, and self-test the link on a virtual peripheral"};
    app.formatter(plainHelpFormatter()); // before the subcommands, which take it over
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", std::string("padlink ") + PADLINK_VERSION);

    PortsOptions ports;
    auto* portsCommand =
        app.add_subcommand("ports", "List serial ports with hardware behind them; -v: what the system knows of each");
    portsCommand->add_flag("-v,--verbose", ports.verbose, "Driver, USB identity and latency timer of each port");
    portsCommand->add_flag("-a,--all", ports.all, "Every terminal device in /dev (virtual consoles, tty, ...)");
    portsCommand->add_flag("--probe", ports.probe,
                           "With -v or --json: open each port no other process holds and see whether it takes "
                           "1,000,000 baud 8N1 (opening raises DTR, which resets some boards)");
    portsCommand->add_flag("--json", ports.json, "The same facts as one JSON document");
    portsCommand->add_option("--root", ports.root, "Folder holding the system's sys/ tree")->capture_default_str();

    MonitorOptions monitor;
    auto* monitorCommand = addMonitorCommand(app, monitor);
    LoopbackOptions loopback;
    auto* loopbackCommand = addLoopbackCommand(app, loopback);
    PeripheralCommandOptions peripheral;
    addPeripheralCommand(app, peripheral);

    // CLI11 would only say that a subcommand is required; name the word instead.
    if (argc > 1 && argv[1][0] != '-' &&
        app.get_subcommands([&](CLI::App* command) { return command->get_name() == argv[1]; }).empty()) {
        printError("unknown command '%s' (commands: ports, monitor, loopback, peripheral)", argv[1]);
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

    installInterruptHandler();
    if (portsCommand->parsed())
        return runPorts(ports);
    if (monitorCommand->parsed()) {
        settleMonitorOptions(monitor);
        return runMonitor(monitor);
    }
    if (loopbackCommand->parsed())
        return runLoopback(loopback);
    return runPeripheral(peripheral);
}
