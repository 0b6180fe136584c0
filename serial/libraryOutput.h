// SPDX-License-Identifier: MIT
#pragma once
// How the library prints: through std::cout and std::cerr (a host may
// redirect them with rdbuf), one message in one write and a flush, under a
// lock of the library's own. Many threads print (every sender, the reader):
// with stdio unsynchronised the standard streams are not safe for concurrent
// use at all, and even synchronised a message written in pieces could be
// split by another thread's. Internal to the library.

#include <iosfwd>
#include <mutex>
#include <string>

#include "padLink/linkEvents.h"

namespace padlinkmessages {

/// Writes `text` to `stream` whole and flushes it, under the output lock,
/// or hands it to the place the host chose (setLinkMessages). The level says
/// how much it matters; without one, a message for standard output is info
/// and one for standard error a warning.
void printWhole(LinkMessageLevel level, std::ostream& stream, const std::string& text);
void printWhole(std::ostream& stream, const std::string& text);

/// The output lock, for a forked child to set up afresh (see forkedChild.h).
/// Recursive: a host's stream buffer may send through the link while one of
/// the library's messages passes through it (a console on the device), and
/// that send prints "send data" on the same thread.
std::recursive_mutex& outputLock();

} // namespace padlinkmessages
