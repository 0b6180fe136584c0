// SPDX-License-Identifier: MIT
#pragma once
// Where the library's messages go (setLinkMessages): each message's own
// standard stream (the default), standard error, nowhere, or a host's
// function. Internal to the library; printWhole (libraryOutput.h) is its
// user, and the process's end ends the host's function (endHostSink).

#include <iosfwd>
#include <string>

#include "padLink/linkEvents.h"

namespace padlinkmessages {

/// Hands `text` to the chosen place: `ownStream` by default. Called with the
/// output lock held.
void sendToChosenPlace(LinkMessageLevel level, std::ostream& ownStream, const std::string& text);

/// From the process's end (the exit handler) on, a host's function gets no
/// message (they are dropped): the host's objects it uses may be gone.
void endHostSink();

} // namespace padlinkmessages
