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

/// Why the link waits for its device (a waiting event's reason).
enum class LinkWaitReason : int {
    /// Not a waiting event.
    none = 0,
    /// Nothing stands at the path (error is ENOENT).
    absent = 1,
    /// Something stands at the path but does not open (error says why).
    doesNotOpen = 2,
    /// Another program holds the device (holders names those this user can
    /// see; error is EBUSY).
    held = 3,
    /// Another device, or something that is no terminal, stands where the
    /// link's device stood (found says what).
    anotherDevice = 4,
    /// The link's device is now the controlling terminal of a session (a
    /// shell's, a person's window), which the link does not take: session
    /// and sessionCommand say whose.
    sessionTerminal = 5,
    /// An adapter that shares the serial number of the link's device stands
    /// at the path (found says which), or several that cannot be told apart.
    twin = 6,
    /// The host named another device while the link opened this one.
    renamed = 7,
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
    /// Why the link waits, for waiting; none for the other kinds.
    LinkWaitReason reason = LinkWaitReason::none;
    /// The link's own device as the library describes it ("pseudo-terminal
    /// 3, ...", "FT232R USB UART, serial A1B2C3, USB port 1-1.2"): for a wait
    /// on another device, a session's terminal or a twin, and for an opened
    /// under another name. Else empty.
    std::string device;
    /// What stands at the path instead of the link's device, described:
    /// "another device (...)", "a new pseudo-terminal under the same number
    /// (...)", "a directory", the other adapter for a twin. Else empty.
    std::string found;
    /// For held: the programs that hold the device ("PID 42 (picocom)"),
    /// empty when this user can see none.
    std::string holders;
    /// For sessionTerminal: the session (its leader's process id) and the
    /// leader's command. Else 0 and empty.
    int session = 0;
    std::string sessionCommand;
    /// For an opened under another name than the host's: the host's name
    /// (path is where the device came back). Else empty.
    std::string insteadOf;
    /// For settingsNotTaken: the speed the device kept, as the library says
    /// it ("9600 baud"; "speed code N baud" for a code that names no rate),
    /// and its character size. Else empty and 0.
    std::string speedKept;
    int dataBitsKept = 0;
    /// The warning the library gives for this event, whole with its line end
    /// ("padLink: lost ...\n"), as it goes where messages go: for a loss, a
    /// wait on a holder or on what stands at the path, an opened under another
    /// name, refused settings. Empty when it gives none (an opened where the
    /// host named the device, a wait for an absent device, the quiet loss of
    /// a reopen, stopped: their messages, if any, are info). See
    /// setLinkEventMessagesOnlyInEvents.
    std::string message;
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

/// Whether the warnings that an event carries (LinkEvent::message: the
/// loss, a wait's reason, a return under another name, refused settings)
/// go only with their events (true) or also where messages go (false, the
/// default). While true and an event callback is registered, a host that
/// words the link's state from events gets where messages go only the
/// messages that no event carries, and the others with their events: each
/// such warning reaches the host once, either way. Without an event callback
/// every message goes where messages go. May be called from any thread.
PADLINK_API void setLinkEventMessagesOnlyInEvents(bool onlyInEvents);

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
