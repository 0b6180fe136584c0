// SPDX-License-Identifier: MIT
#pragma once
// What decides the virtual peripheral's replies: a source plugged into
// VirtualPeripheral (answering every frame, rules from a file, a captured
// session played back). The source runs on the peripheral's thread and acts
// through PeripheralActions; faults, pacing and the line are the
// peripheral's.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace padlinkkit {

/// One thing the peripheral sends: a frame of the kit's format (its payload;
/// the peripheral numbers it and adds the check byte) or raw bytes.
struct Outgoing {
    std::vector<uint8_t> bytes;
    bool frame = true;
};

class PeripheralActions {
public:
    virtual ~PeripheralActions() = default;
    /// Sends `what` once `after` has passed (and the delay set by command).
    virtual void send(const Outgoing& what, std::chrono::milliseconds after) = 0;
    /// Runs a command as the control socket would ("unplug 500"); returns
    /// its one-line answer.
    virtual std::string command(const std::string& line) = 0;
    /// Notes in the event log that the source did something ("rule" with
    /// what it was).
    virtual void note(const std::string& what) = 0;
};

class ReplySource {
public:
    virtual ~ReplySource() = default;
    /// A frame from the host, good or with a wrong check byte.
    virtual void onFrame(const Frame& frame, PeripheralActions& actions) = 0;
    /// Every chunk of bytes from the host, frames included.
    virtual void onBytes(const uint8_t* data, size_t size, PeripheralActions& actions)
    {
        (void)data;
        (void)size;
        (void)actions;
    }
    /// Each pass of the peripheral, with the time since it started: for
    /// periodic sends and timelines.
    virtual void onTime(std::chrono::milliseconds sinceStart, PeripheralActions& actions)
    {
        (void)sinceStart;
        (void)actions;
    }
};

} // namespace padlinkkit
