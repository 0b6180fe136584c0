// SPDX-License-Identifier: MIT
// padlink peripheral: the virtual peripheral on a pseudo-terminal until
// Ctrl-C, answering every frame (or by rules from a file) and, with --rate,
// streaming frames; takes commands (faults, pace, unplug) on standard input
// and a control socket; says which frames it dropped for a wrong check byte.

#include "common/commandLine.h"
#include "common/commands.h"
#include "common/console.h"
#include "common/printable.h"
#include "peripheral/commandChannels.h"
#include "peripheralRules.h"
#include "virtualPeripheral.h"

namespace padlinktool {

namespace {

// The options turned into the peripheral's; false with the error printed.
bool peripheralOptions(const PeripheralCommandOptions& options, padlinkkit::PeripheralOptions& out)
{
    out.streamBytesPerSecond = options.rate;
    out.paceBaud = options.paceBaud;
    if (!options.rulesFile.empty()) {
        try {
            // A rule file that cannot be loaded ends here as a printed message and false, which
            // runPeripheral turns into exit code 2. Only RuleFileError is caught, so an exception
            // of another type passes on to the caller.
            out.replies = padlinkkit::RuleReplies::load(options.rulesFile);
        } catch (const padlinkkit::RuleFileError& error) {
            printError("%s", printable(error.what()).c_str()); // the file's own text is quoted in it
            return false;
        }
    }
    if (!options.eventsFile.empty()) {
        // The log is made only when --events names a file; otherwise out.events keeps its default.
        // open reports by text, and an empty text means success.
        out.events = std::make_shared<padlinkkit::EventLog>();
        const std::string error = out.events->open(options.eventsFile);
        if (!error.empty()) {
            printError("--events: %s", error.c_str());
            return false;
        }
    }
    return true;
}

// Builds the phrase for the start line from the options. With no rules file, a rate of 500 and a
// pace of 9600 it gives "answers every frame, streams frames, paced at 9600 baud"; a rate or pace
// of zero adds nothing.
std::string whatItDoes(const PeripheralCommandOptions& options)
{
    std::string text = options.rulesFile.empty() ? "answers every frame" : "answers by the rules in " + options.rulesFile;
    if (options.rate > 0)
        text += ", streams frames";
    if (options.paceBaud > 0)
        text += ", paced at " + std::to_string(static_cast<long>(options.paceBaud)) + " baud";
    return text;
}

} // namespace

// Settles the rules, events file, control path and link before the peripheral starts, so that a
// failure in one of them returns 2 before a device is announced. After the start, serve holds the
// function until the commands end; then the totals are printed and the result is 0.
int runPeripheral(const PeripheralCommandOptions& options)
{
    warnAboveLineRate(options.rate);
    padlinkkit::PeripheralOptions settings;
    if (!peripheralOptions(options, settings))
        return 2;
    CommandChannels channels;
    if (!options.controlPath.empty()) {
        const std::string error = channels.listenAt(options.controlPath);
        if (!error.empty()) {
            printError("--control: %s", error.c_str());
            return 2;
        }
    }
    // Declared before the peripheral and so destroyed after it: the dropped-frame callback below
    // keeps a reference to this console.
    Console console;
    padlinkkit::VirtualPeripheral peripheral;
    if (!options.linkPath.empty()) {
        const std::string error = peripheral.keepLinkAt(options.linkPath);
        if (!error.empty()) {
            printError("--link: %s", error.c_str());
            return 2;
        }
    }
    // Only a warning: unlike the failures above, it does not end the run.
    if (!peripheral.vouchingError().empty())
        printError("warning: a link will not follow this device through a replug: %s",
                   peripheral.vouchingError().c_str());
    // Has to be set before start, which is handed these settings.
    settings.onDroppedFrame = [&](const padlinkkit::Frame& frame) {
        console.print("[%s] dropped frame #%u (%zu payload bytes): bad check byte: got 0x%02x, want 0x%02x\n",
                      timeStamp().c_str(), frame.sequence, frame.payload.size(), frame.check, frame.expected);
    };
    peripheral.start(settings);
    const std::string device = peripheral.devicePath();
    console.print("virtual peripheral on %s (%s); Ctrl-C stops\n", device.c_str(), whatItDoes(options).c_str());
    if (!options.linkPath.empty())
        console.print("link: %s -> %s\n", options.linkPath.c_str(), device.c_str());
    if (!options.controlPath.empty())
        console.print("commands on %s and standard input, one a line\n", options.controlPath.c_str());
    console.print("try: padlink monitor %s --frame\n", options.linkPath.empty() ? device.c_str() : options.linkPath.c_str());
    // The first callback runs one command line on the peripheral and returns its answer; the
    // second prints an answer.
    channels.serve([&](const std::string& line) { return peripheral.command(line); },
                   [&](const std::string& answer) { console.print("%s\n", answer.c_str()); });
    peripheral.stop();
    // One copy taken after the stop, so the lines below all speak of the same moment.
    const padlinkkit::PeripheralCounters counters = peripheral.counters();
    console.print("received %llu frames (%llu corrupt), answered %llu\n",
                  static_cast<unsigned long long>(counters.received.frames),
                  static_cast<unsigned long long>(counters.received.corrupt),
                  static_cast<unsigned long long>(counters.answers));
    if (counters.bytesLost > 0)
        console.print("%llu bytes lost: more than a device keeps waited\n",
                      static_cast<unsigned long long>(counters.bytesLost));
    return 0;
}

} // namespace padlinktool
