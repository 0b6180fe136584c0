// SPDX-License-Identifier: MIT
#pragma once
// A pseudo-terminal pair for playing a peripheral: the far side (master) is
// the peripheral's, the terminal side (slave) is what a host opens by path.

#include <string>

namespace padlinkkit {

struct RawPty {
    int master = -1;
    int slave = -1;
    std::string path; ///< the terminal side's device node
};

/// Opens a pair with both descriptors close-on-exec (a program the test
/// starts must not hold the line open) and the terminal side raw, so nothing
/// is echoed or translated before a host configures the line itself. Throws
/// std::runtime_error when no pseudo-terminal is available.
RawPty openRawPty();

} // namespace padlinkkit
