// padlink: a command-line host for the serial link library.

#include <signal.h>

#include <atomic>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "console.h"
#include "portsCommandLine.h"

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

// Whatever a device, a file or another process hands padlink, it ends with
// a message, never an abort.
int main(int argc, char** argv)
try {
    using namespace padlinktool;
    CLI::App app{"padlink: list serial ports, monitor a peripheral, and self-test the link on a virtual peripheral"};
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", std::string("padlink ") + PADLINK_VERSION);

    PortsOptions ports;
    auto* portsCommand = addPortsCommand(app, ports);
    UdevRuleOptions udevRule;
    auto* udevRuleCommand = addUdevRuleCommand(app, udevRule);

    MonitorOptions monitor;
    auto* monitorCommand = app.add_subcommand("monitor", "Show what a device sends and send what you type");
    monitorCommand->add_option("DEVICE", monitor.device, "Serial device, e.g. /dev/ttyUSB0")->required();
    monitorCommand->add_flag("--hex", monitor.hexInput, "Typed lines are hex bytes, e.g. 'a5 01 ff'");
    monitorCommand->add_flag("--frame", monitor.frameInput, "Send each typed line as one frame with a check byte");
    monitorCommand->add_option("--linger", monitor.lingerMs, "Milliseconds to wait for replies after end of input")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();

    LoopbackOptions loopback;
    auto* loopbackCommand = app.add_subcommand("loopback", "Stream frames both ways through a virtual peripheral");
    loopbackCommand->add_option("--seconds", loopback.seconds, "How long to stream")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    loopbackCommand->add_option("--rate", loopback.rate, "Bytes per second each way (line rate: 100000)")
        ->check(CLI::Range(100.0, 10000000.0))
        ->capture_default_str();
    auto* interval = loopbackCommand
                         ->add_option("--interval", loopback.interval,
                                      "Report latency, memory and descriptors every N seconds (soak runs)")
                         ->check(CLI::Range(0.0, 86400.0));
    loopbackCommand->add_flag("--json", loopback.json, "Print the final report as one JSON document")->excludes(interval);
    loopbackCommand->add_option("--payload", loopback.payload, "Payload bytes per frame")
        ->check(CLI::Range(8, 255))
        ->capture_default_str();

    PeripheralCommandOptions peripheral;
    auto* peripheralCommand =
        app.add_subcommand("peripheral", "Run a virtual peripheral on a pseudo-terminal until Ctrl-C");
    peripheralCommand->add_option("--rate", peripheral.rate, "Also stream frames at this byte rate")
        ->check(CLI::Range(0.0, 10000000.0));

    // CLI11 would only say that a subcommand is required; name the word instead.
    if (argc > 1 && argv[1][0] != '-' &&
        app.get_subcommands([&](CLI::App* command) { return command->get_name() == argv[1]; }).empty()) {
        printError("unknown command '%s' (commands: ports, udev-rule, monitor, loopback, peripheral)", argv[1]);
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
        printError("%s (see padlink --help)", error.what());
        return 2;
    }

    installInterruptHandler();
    if (udevRuleCommand->parsed())
        return runUdevRule(udevRule);
    if (portsCommand->parsed())
        return runPorts(ports);
    if (monitorCommand->parsed())
        return runMonitor(monitor);
    if (loopbackCommand->parsed())
        return runLoopback(loopback);
    return runPeripheral(peripheral);
} catch (const std::exception& error) {
    padlinktool::printError("%s", error.what());
    return 2;
}
