// SPDX-License-Identifier: MIT
#pragma once
// What the link tells a host through its interface instead of through text:
// events on its port (opened, lost, waiting, ...), whether it has its device
// open, and where its messages go. Included by padLinkDriver.h.

#include <functional>
#include <string>

#include "padLink/export.h"

/// What happened to the link's port.
enum class LinkEventKind : int {
    /// The link opened its device: the first open, and every reopen after a
    /// loss, also under another name (detail says which). Comes when "open
    /// port ok" is printed, before the device's first bytes reach the
    /// receive callback.
    opened = 0,
    /// The device went away (unplugged, its line hung up, a read or write
    /// failed): the port is closed and the link looks for the device. Also
    /// a reopen announced by opened that fails again right away (an empty
    /// UART slot): the outage then goes quiet, and the next event is the
    /// opened of a reopen that keeps working.
    lost = 1,
    /// The link cannot open its device now and waits for it: the device is
    /// absent, held by another program, another device (or no terminal)
    /// stands at the path, or the terminal there is a session's. One event
    /// per outage and reason: a wait that goes on is not repeated.
    waiting = 2,
    /// The device was opened but runs at another speed or character size
    /// than the link asked for (1,000,000 baud, 8 data bits).
    settingsNotTaken = 3,
    /// The link's reader stopped (stopPadLink, also from a callback).
    stopped = 4,
};

/// One event on the link's port.
struct LinkEvent {
    LinkEventKind kind = LinkEventKind::opened;
    /// The node the event is about ("/dev/ttyUSB0"; where the device came
    /// back, for an opened under another name). Empty for stopped.
    std::string path;
    /// One line for a person, without a line end: why, who holds the port,
    /// which device stands at the path, under which name the device came
    /// back, what the device runs at.
    std::string detail;
    /// The errno behind the event where one applies (a read's or write's
    /// error for lost, the open's for waiting), else 0.
    int error = 0;
};

using LinkEventHandler = std::function<void(const LinkEvent&)>;

/// How much a message matters: "send data" is trace; the messages of
/// standard output that say how an open went ("open port ok", "open port is
/// failed, address: ...": the link then waits, and says why in a warning or
/// an event) and "readSerialDataLoop exit" are info; the link's reports of
/// losses, holders, other devices and refused settings are warnings; failures
/// of a callback or of a call made where it cannot work are errors. Every
/// message for standard output is trace or info, every one for standard
/// error a warning or an error.
enum class LinkMessageLevel : int { trace = 0, info = 1, warning = 2, error = 3 };

/// Where the library's messages go.
enum class LinkMessages : int {
    /// The default: each message on standard output or standard error
    /// through std::cout and std::cerr, as the entry points' comments say.
    standardOutput = 0,
    /// Every message on standard error (std::cerr).
    standardError = 1,
    /// Nowhere.
    none = 2,
};

using LinkMessageSink = std::function<void(LinkMessageLevel level, const std::string& text)>;

extern "C" {

/// Stores a copy of the event callback, replacing any earlier one; returns 1.
/// Same guarantees as registerRecDataCallback: once this returns on a host
/// thread the old callback is not called again and has been destroyed.
PADLINK_API int registerLinkEventCallback(const LinkEventHandler& handler);

/// Empties the event callback slot; returns 1. Same guarantees as above.
PADLINK_API int unregisterLinkEventCallback();

/// Whether the link has its device open now (false before the first start,
/// while the device is away, and in a forked child).
PADLINK_API bool padLinkIsOpen();

} // extern "C"

/// Sends the library's messages to standard output and error (the default),
/// to standard error only, or nowhere. Replaces a sink set before.
PADLINK_API void setLinkMessages(LinkMessages where);

/// Sends each message to `sink` instead, with its level: whole, as it would
/// be printed (line end included; "readSerialDataLoop exit" has none), one
/// call at a time under the library's output lock, on the thread that
/// produces it. The sink may call any entry point but must not wait for a
/// thread that is calling the library; the trace messages of its own calls
/// ("send data" of a sink that sends messages through the link) do not come
/// back to it. An empty function means none. Once
/// this returns on a thread other than the sink's, the old sink is not called
/// again. From the process's end (exit() or a return from main) or the
/// library's unload on, the sink is not called and messages are dropped, as
/// events are: the host's objects it uses may be gone.
PADLINK_API void setLinkMessages(LinkMessageSink sink);
