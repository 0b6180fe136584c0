// SPDX-License-Identifier: MIT
// The options of monitor, loopback and peripheral. Durations are in seconds
// throughout; --linger (milliseconds) stays from 1.0 for scripts that use it.

#include "common/commandLine.h"
#include "common/console.h"
#include "timestamps.h"

namespace padlinktool {

namespace {

// Declares the command lines of the monitor, loopback, peripheral and tap subcommands: the options
// they take, the limits on their numbers and the options that refuse each other. Each
// add...Command function attaches one subcommand to the app and binds its options to fields of the
// caller's struct. Nothing is read at that point: the fields are filled when the app parses, so
// the struct must stay in place until then. settleMonitorOptions works on parsed values, so it
// belongs after the parse and before the reply wait is used.
const NumberRule kStreamSeconds{"SECONDS", "a number of seconds", 0.1, 86400};
// A report a second at most: each one reads the process's memory and
// descriptors, and its time stamp shows tenths of a second; shorter intervals
// flood the display with lines that mostly measure the reports themselves.
const NumberRule kIntervalSeconds{"SECONDS", "a number of seconds", 1, 86400, false, "only the final report"};
const NumberRule kReplyWaitSeconds{"SECONDS", "a number of seconds", 0, 60};
// The same ceiling as kReplyWaitSeconds, 60000 ms being 60 s, so a converted --linger stays within
// what --reply-wait accepts. Change the two together.
const NumberRule kLingerMilliseconds{"MS", "a whole number of milliseconds", 0, 60000, true};
// The upper limit is a hundred times the 100000 bytes a second the line carries: such rates are
// accepted, and warnAboveLineRate only warns of them.
const NumberRule kLoopbackRate{"BYTES_PER_S", "a number of bytes per second", 100, 1e7};
// Unlike loopback's rule this one starts at 0, which is an ordinary value here: no stream, only
// answers.
const NumberRule kPeripheralRate{"BYTES_PER_S", "a number of bytes per second", 0, 1e7};
// The rate is bits on the wire at ten a byte, so 50 baud gives 5 bytes a second and 1000000 gives
// 100000.
const NumberRule kPaceBaud{"BAUD", "a whole number of baud", 50, 4000000, true, "as fast as the pseudo-terminal takes"};
const NumberRule kPayloadBytes{"BYTES", "a whole number of bytes", 8, 255, true};
// A factor below 1 slows the replay: a recorded delay of 2 s lasts 0.5 s at 4 and 200 s at 0.01.
const NumberRule kReplaySpeed{"FACTOR", "a factor", 0.01, 1000, false, "no delays"};

// --timestamps alone means the time of day: main reads a bare --timestamps
// as --timestamps=time.
CLI::Option* addTimestampsOption(CLI::App& command, std::string& value, const std::string& help)
{
    // Monitor and tap share these three choices. "time" has to stay among them, since the bare
    // form is turned into it before parsing.
    return addChoiceOption(command, "--timestamps", value, {"time", "elapsed", "delta"},
                           help + "; --timestamps alone: time");
}

} // namespace

CLI::App* addMonitorCommand(CLI::App& app, MonitorOptions& options)
{
    auto* command = app.add_subcommand("monitor", "Show what a device sends and send what you type");
    command->add_option("DEVICE", options.device, "Serial device, e.g. /dev/ttyUSB0 (or /dev/pts/N of padlink peripheral)")
        ->required();
    auto* hex = command->add_flag("--hex", options.hexInput, "Typed lines are hex bytes, e.g. 'a5 01 ff'");
    auto* frame =
        command->add_flag("--frame", options.frameInput,
                          "Send each typed line as one frame with a check byte (with --hex: its bytes are the payload)");
    addChoiceOption(*command, "--show", options.show, {"hex", "text", "frames"},
                    "What to show of received bytes: a hex dump with frames checked, the text as it arrives, "
                    "or only the frames");
    // A line ending belongs to typed text only: hex lines and frames define their bytes exactly,
    // so --eol is refused beside either. CLI11 applies an exclusion in both directions, so it is
    // stated once, on the option declared later.
    auto* eol = addChoiceOption(*command, "--eol", options.eol, {"lf", "cr", "crlf"},
                                "Line ending sent after each typed text line")
                    ->excludes(hex)
                    ->excludes(frame);
    // With --keys there is no typed line to decode as hex, wrap in a frame or end with --eol, so
    // all three are refused. The --show views remain available, as they concern received bytes.
    command
        ->add_flag("--keys", options.keys,
                   "Send each key as it is typed (Tab, Esc, arrows, Ctrl-C too) from a terminal in raw mode; "
                   "Ctrl-] then q quits, Ctrl-] twice sends Ctrl-]")
        ->excludes(hex)
        ->excludes(frame)
        ->excludes(eol);
    command->add_flag("--colour,--color", options.colour,
                      "With --show text, let colour codes (ESC [ ... m) through instead of showing them escaped");
    command->add_option("--log", options.logFile, "Append every received byte, raw, to this file")->type_name("FILE");
    command->add_option("--record", options.recordFile,
                        "Record the traffic both ways, time-stamped, as a capture (JSON Lines) in this file, "
                        "emptied first")
        ->type_name("FILE");
    addTimestampsOption(*command, options.timestamps,
                        "Stamp each chunk, sent and received, and in the text view each line: time of day "
                        "(time, the default), seconds since the start (elapsed) or since the chunk before (delta)");
    auto* replyWait = addNumberOption(*command, "--reply-wait", options.replyWaitSeconds, kReplyWaitSeconds,
                                      "Seconds to wait for replies after end of input");
    // Refusing both waits together matters to settleMonitorOptions, which overwrites
    // replyWaitSeconds whenever --linger was given: an explicit --reply-wait can never be lost
    // that way.
    addNumberOption(*command, "--linger", options.lingerMs, kLingerMilliseconds,
                    "Deprecated: use --reply-wait SECONDS; the same wait in milliseconds")
        ->default_str("")
        ->excludes(replyWait);
    command->add_flag("--wait", options.waitForDevice,
                      "If DEVICE is not there yet, wait for it to appear (a board that enumerates after a reset)");
    // The flag has the opposite sense to stopLink's restoreSettings, where true puts the settings
    // back.
    command->add_flag("--noreset", options.noReset,
                      "On exit leave DEVICE at the link's 1000000 baud raw settings instead of putting back "
                      "the settings it had");
    return command;
}

void settleMonitorOptions(MonitorOptions& options)
{
    // Only a warning, and the run goes on with the options unchanged.
    if (options.colour && options.show != "text")
        printError("warning: --colour applies to --show text only; the %s view shows bytes, not colours",
                   options.show.c_str());
    // A negative value means --linger was not given; its rule starts at 0, so the command line
    // cannot produce one. --linger 0 therefore still counts as given and sets the wait to 0.
    if (options.lingerMs < 0)
        return;
    printError("warning: --linger is deprecated; use --reply-wait %g (seconds)", options.lingerMs / 1000.0);
    // Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5 s. From here on replyWaitSeconds
    // alone holds the wait.
    options.replyWaitSeconds = options.lingerMs / 1000.0;
}

CLI::App* addLoopbackCommand(CLI::App& app, LoopbackOptions& options)
{
    auto* command = app.add_subcommand("loopback", "Stream frames both ways through a virtual peripheral");
    addNumberOption(*command, "--seconds", options.seconds, kStreamSeconds, "How long to stream");
    addNumberOption(*command, "--rate", options.rate, kLoopbackRate,
                    "Bytes per second each way (the line carries 100000)");
    auto* interval = addNumberOption(*command, "--interval", options.interval, kIntervalSeconds,
                                     "Report latency, memory and descriptors every SECONDS, 1 or more (soak "
                                     "runs; 0: only the final report)");
    // Periodic reports would break up the single JSON document. The exclusion looks at whether
    // --interval was given, not at its value, so --interval 0 is refused here too.
    command->add_flag("--json", options.json, "Print the final report as one JSON document")->excludes(interval);
    addNumberOption(*command, "--payload", options.payload, kPayloadBytes, "Payload bytes per frame");
    return command;
}

CLI::App* addPeripheralCommand(CLI::App& app, PeripheralCommandOptions& options)
{
    auto* command = app.add_subcommand("peripheral", "Run a virtual peripheral on a pseudo-terminal until Ctrl-C");
    // This pointer and the ones kept below exist for the exclusions of --replay, so these options
    // have to be declared before it.
    auto* rate = addNumberOption(*command, "--rate", options.rate, kPeripheralRate,
                    "Also stream frames at this byte rate (0: only answer)");
    auto* rules = command->add_option("--rules", options.rulesFile, "Reply as the rules in this file say instead of answering every frame")
        ->type_name("FILE");
    auto* control = command->add_option("--control", options.controlPath,
                        "Take commands (drop N, corrupt N, unplug [MS], ...) on a unix socket made here, one a line, "
                        "as on standard input")
        ->type_name("PATH");
    auto* events = command->add_option("--events", options.eventsFile, "Write what the peripheral did and saw here, one JSON line each")
        ->type_name("FILE");
    auto* link = command->add_option("--link", options.linkPath,
                        "Keep a symbolic link here pointing at the current device, through unplugs and replugs")
        ->type_name("PATH");
    auto* pace = addNumberOption(*command, "--pace", options.paceBaud, kPaceBaud,
                    "Send at a real line's rate: BAUD/10 bytes a second (8N1)");
    // A replay takes its bytes and delays from the capture, so it refuses the six options above,
    // even --rate 0. The list is kept by hand: a new option is accepted beside --replay until it
    // is added here.
    auto* replay = command
                       ->add_option("--replay", options.replayFile,
                                    "Instead of answering frames, play the device's side of this capture "
                                    "(made by tap or monitor --record) to the host")
                       ->type_name("FILE")
                       ->excludes(rate)
                       ->excludes(rules)
                       ->excludes(control)
                       ->excludes(events)
                       ->excludes(link)
                       ->excludes(pace);
    // The need runs one way: --speed without --replay is an error, while --replay alone uses the
    // default speed. The same holds for --on-mismatch.
    addNumberOption(*command, "--speed", options.speed, kReplaySpeed,
                    "With --replay, play the capture's delays this many times faster")
        ->needs(replay);
    addChoiceOption(*command, "--on-mismatch", options.onMismatch, {"continue", "stop"},
                    "With --replay, when the host sends other bytes than the capture's host: say so and go on, "
                    "or say so and stop")
        ->needs(replay);
    return command;
}

CLI::App* addTapCommand(CLI::App& app, TapOptions& options)
{
    auto* command = app.add_subcommand(
        "tap", "Stand between a host program and its device: pass the bytes both ways, show and record them");
    command->add_option("DEVICE", options.device, "Serial device the host program would open, e.g. /dev/ttyUSB0")
        ->required();
    command->add_option("--link", options.linkPath,
                        "Also offer the host's side at this path, a symbolic link to the pseudo-terminal")
        ->type_name("PATH");
    // Tap has one choice more than monitor: with none the traffic is still passed on, and recorded
    // if --record is given, but not displayed.
    addChoiceOption(*command, "--show", options.show, {"hex", "text", "frames", "none"},
                    "How to show the traffic: a hex dump, the text, only the frames, or nothing");
    addTimestampsOption(*command, options.timestamps, "The stamps' form: time of day, seconds since the start, or "
                                                      "since the chunk before");
    command->add_flag("--colour,--color", options.colour,
                      "With --show text, let colour codes (ESC [ ... m) through");
    command->add_option("--record", options.recordFile,
                        "Record the traffic both ways as a capture (JSON Lines) in this file, emptied first")
        ->type_name("FILE");
    command->add_flag("--noreset", options.noReset,
                      "On exit leave DEVICE at the link's settings instead of putting back the settings it had");
    return command;
}

void warnAboveLineRate(double rate)
{
    // At 8N1 a byte takes ten bits, hence 100000 bytes a second at 1000000 baud. Exactly that rate
    // gives no warning; at 150000 the backlog would grow by about 50000 bytes every second. The
    // rate itself is left as given.
    if (rate > padlinkkit::kLineBytesPerSecond)
        printError("warning: --rate %.0f is more than the line carries (%.0f bytes/s at 1,000,000 baud 8N1); "
                   "frames queue up and latencies grow",
                   rate, padlinkkit::kLineBytesPerSecond);
}

} // namespace padlinktool
