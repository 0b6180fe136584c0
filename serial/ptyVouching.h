// SPDX-License-Identifier: MIT
#pragma once
// A virtual peripheral's word that a pseudo-terminal is the device it plays.
// A pseudo-terminal that ended never comes back, so a peripheral that plays
// an unplug and a replug makes a new one, and says so in a record: this
// pseudo-terminal (its number, its devpts instance and the moment its node
// was made) is the device with this identity. The link follows a device
// whose new pseudo-terminal carries the identity its old one carried, as it
// follows an adapter to a new node; a pseudo-terminal nobody vouches for is
// the same device only as long as it lives.
//
// The record lives in a folder of the user who owns the terminal (the
// peripheral made it) and is believed only when that user owns the folder
// and the record and nobody else may write either: another user cannot make
// the link take a device it did not open. Shared by the library (reading)
// and the virtual peripheral (writing); internal to both.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace padlinkidentity {

/// The folder that holds `user`'s records: "/run/user/UID/padlink-peripherals"
/// where /run/user/UID is that user's, else "/tmp/padlink-peripherals-UID".
std::string vouchingFolder(uid_t user);

/// The identity a record vouches for the pseudo-terminal whose node has the
/// status `terminal`; empty when no trustworthy record names this very node.
std::string vouchedIdentity(const struct stat& terminal);

/// Writes the record for the pseudo-terminal at `terminalPath`, which this
/// process's user owns: it is the device `identity` (letters and digits).
/// Returns an empty string, or what went wrong.
std::string vouchFor(const std::string& terminalPath, const std::string& identity);

/// Removes this user's record of the pseudo-terminal numbered `number`, if
/// there is one.
void withdrawVouch(dev_t number);

/// A fresh identity for a new virtual device: 32 hexadecimal digits.
std::string newDeviceIdentity();

} // namespace padlinkidentity
