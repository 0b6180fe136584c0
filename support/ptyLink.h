// SPDX-License-Identifier: MIT
#pragma once
// A symbolic link a program keeps pointing at its pseudo-terminal (padlink
// peripheral --link, padlink tap --link), so that a host names one path
// through replugs. Only such a link is ever replaced or removed: a file, a
// device node or a link of the user's own at that path is left alone.

#include <string>

namespace padlinkkit {

/// "" when `path` may become the kept link: nothing is there, or a link to
/// a pseudo-terminal (left by an earlier run). Otherwise why not.
std::string ptyLinkRefusal(const std::string& path);

/// Points the link at `path` to `target` in one step (a host opening it
/// meanwhile finds the old target or the new one). False when it could not.
bool pointPtyLink(const std::string& path, const std::string& target);

/// Removes the link at `path` if it is one to a pseudo-terminal.
void removePtyLink(const std::string& path);

} // namespace padlinkkit
