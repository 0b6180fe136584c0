// SPDX-License-Identifier: MIT
#pragma once
// How the library's own callers open a port: SerialPort::open prints both
// outcomes and keeps nothing else; the link chooses what is printed and
// claims the device before the line is touched.

#include "heldMessages.h"
#include "padLink/serialPort.h"

struct SerialPort::OpenSteps {
    /// Print "open port is failed, address: <path>" when the node does not open.
    bool reportFailure = true;
    /// Print "open port ok" once the node is open.
    bool announce = true;
    /// Called right after open(2) with the descriptor and the path opened,
    /// before anything is printed or the line is configured; what it has to
    /// say goes to the messages. Returning false gives the node up again
    /// (closed, nothing printed but the failure), with errno telling why.
    bool (*claim)(int fd, const std::string& path, padlinkmessages::HeldMessages& messages) = nullptr;
    /// When set, the messages are added here instead of being printed: a
    /// caller that opens under a lock prints them once it has released it.
    padlinkmessages::HeldMessages* messages = nullptr;
    /// Control flags (c_cflag) set on the line on top of the settings, which
    /// keep these as the device had them (termiosOptions). The link sets
    /// CREAD and CLOCAL: a line left unable to receive, or hanging up when
    /// carrier drops, by an earlier program must not decide what it gets.
    tcflag_t controlFlags = 0;
};
