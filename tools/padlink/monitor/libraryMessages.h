// SPDX-License-Identifier: MIT
#pragma once
// What the library tells monitor while a command shows its own account of
// the same things: the link's events, each with the facts monitor words its
// lines from, and the library's warnings and errors that no event carries
// (setLinkEventMessagesOnlyInEvents), in one queue, in the order they came.
// The library's trace and info messages ("send data") go nowhere meanwhile.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "padLink/padLinkDriver.h"

namespace padlinktool {

/// An event of the link, or a message of the library no event carries.
struct LibraryReport {
    std::optional<LinkEvent> event;
    std::string line; ///< the message, whole with its line end, when no event
};

class LibraryMessages {
public:
    /// Takes the library's messages and events; construct it before the link
    /// starts a thread. `giveBack` sends the messages where they went before
    /// (by default the library's own place, standard output and error).
    explicit LibraryMessages(std::function<void()> giveBack = [] { setLinkMessages(LinkMessages::standardOutput); });
    /// Gives them back; destroy it after the link stopped its thread.
    ~LibraryMessages();
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

    /// What came since the last call, in order.
    std::vector<LibraryReport> take();

private:
    void add(LibraryReport report);

    std::function<void()> giveBack_;
    std::mutex mutex_;
    std::vector<LibraryReport> reports_;
};

/// The library's events on which device it opens after a loss (another
/// device, or no terminal, at the path; a terminal that a session has; its
/// own device back under another name) in monitor's words, without the
/// "padlink: " in front; nothing for any other event, whose warning (if it
/// has one) monitor passes on as the library wrote it.
std::optional<std::string> deviceChoiceInMonitorWords(const LinkEvent& event);

} // namespace padlinktool
