// SPDX-License-Identifier: MIT
#pragma once
// padlink's subcommands. Each returns the process exit status.

#include <cstdint>
#include <string>

namespace padlinktool {

struct PortsOptions {
    bool verbose = false;
    bool all = false;       // every terminal device in /dev, and the pseudo-terminals programs play devices on
    bool probe = false;     // with -v/--json: open each free port to see if it takes 1,000,000 8N1
    bool json = false;      // one JSON document instead of text
    std::string root = "/"; // taken as / for sys/, dev/, run/udev and the udev rules; tests use a tree of their own
};

struct MonitorOptions {
    std::string device;
    bool hexInput = false;        // typed lines are hex bytes
    bool frameInput = false;      // each typed line goes out as one frame
    std::string show = "hex";     // hex | text | frames: how received bytes are shown
    std::string eol = "lf";       // lf | cr | crlf: ends each typed text line
    bool keys = false;            // each key goes out as typed (raw terminal), not whole lines
    bool colour = false;          // the text view passes colour codes
    std::string logFile;          // received bytes, raw, appended here; empty: none
    std::string recordFile;       // the traffic both ways as a capture (common/captureFile.h); empty: none
    std::string timestamps;       // time | elapsed | delta: the stamps' form; empty: the plain view
    double replyWaitSeconds = 0.3; // after end of input, time left for replies
    int lingerMs = -1;            // the same in milliseconds (the 1.0 option); -1: not given
    bool waitForDevice = false;   // a device not there at the start is awaited, not an error
    bool noReset = false;         // leave the device at the link's settings, not as it was found
};

struct LoopbackOptions {
    double seconds = 3;
    double rate = 100000; // bytes per second, each way
    size_t payload = 57;  // bytes per frame payload (64-byte frames)
    double interval = 0;  // seconds between interval reports (soak); 0: none
    bool json = false;    // the final report as one JSON document
};

struct TapOptions {
    std::string device;
    std::string linkPath;          // also offer the host's side here (a symbolic link); empty: only printed
    std::string show = "hex";      // hex | text | frames | none
    std::string timestamps = "time";
    bool colour = false;
    std::string recordFile;        // the traffic as a capture; empty: none
    bool noReset = false;
};

struct PeripheralCommandOptions {
    double rate = 0;         // stream frames at this byte rate; 0: only answer
    std::string rulesFile;   // replies by rule (peripheral/peripheralRules.h); empty: answer every frame
    std::string controlPath; // a unix socket taking commands, one a line; empty: none
    std::string eventsFile;  // one JSON line per event; empty: none
    std::string linkPath;    // a symbolic link kept pointing at the current device; empty: none
    double paceBaud = 0;     // send at a line's rate (BAUD/10 bytes a second); 0: as fast as the pty takes
    std::string replayFile;  // instead: play the device's side of this capture
    double speed = 1;        // the capture's delays divided by this; 0: no delays
    std::string onMismatch = "continue"; // continue | stop: when the host parts from the capture
};

struct UdevRuleOptions {
    std::string device;     // the adapter's port, any path that leads to it
    std::string name;       // the rule makes /dev/padlink/NAME
    bool install = false;   // write it to /etc/udev/rules.d and apply it, instead of printing it
    std::string remove;     // instead: remove the rule that makes /dev/padlink/REMOVE, and apply that
    bool list = false;      // instead: list the rules installed
    std::string root = "/"; // as for ports; with --install also where the rule and udevadm are
};

int runPorts(const PortsOptions& options);
int runUdevRule(const UdevRuleOptions& options);
int runMonitor(const MonitorOptions& options);
int runLoopback(const LoopbackOptions& options);
int runPeripheral(const PeripheralCommandOptions& options);
int runTap(const TapOptions& options);
/// padlink peripheral --replay: plays the device's side of a capture.
int runReplay(const PeripheralCommandOptions& options);

/// SIGINT, SIGTERM, SIGHUP and SIGQUIT, blocked in every thread from the
/// start and taken here, and a standard output whose reader went away (a
/// closed pipe): long-running commands stop cleanly once one came, as they do
/// on Ctrl-C. SIGPIPE is ignored: a write to a closed output fails (EPIPE).
/// Blocks the signals; first thing in main, before any thread starts.
void takeStopSignals();
/// Whether a stop came, without waiting.
bool interrupted();
/// Whether a stop came, waiting at most `waitMs` for one (-1: no limit).
bool interruptedWithin(int waitMs);
/// Readable while a stop signal waits to be taken, for a poll set (a closed
/// output is seen by the two calls above only).
int interruptDescriptor();
/// A write to standard output failed with EPIPE: its reader went away.
void noteOutputClosed();
/// Whether the standard output's reader went away (seen so far).
bool outputClosed();

} // namespace padlinktool
