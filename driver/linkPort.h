// SPDX-License-Identifier: MIT
#pragma once
// The link's port: created once, opened and claimed the link's way (maybe on
// a new device name), closed when its device is lost, and what the link says
// about it. Internal to the library; the state it uses is in linkState.h.

#include <string>

#include "padLink/serialPort.h"

namespace padlinkdriver {

/// Creates the port from the stored device name and the link's line settings,
/// and opens it as startPadLink does.
void createPort();

/// Opens the closed port on the current device name, or where the link's own
/// device came back (ownDevice.h): `byHost` for a start by the host,
/// otherwise the reader's try while the device is away. Prints what the
/// outage calls for (see Outage).
void openClosedPort(bool byHost);

/// A start after a stop: closes a port that was lost meanwhile, then opens
/// the closed port as a start by the host does.
void openPortAtStart();

/// The stored device name, read under its lock.
std::string currentSerialName();

/// The stored device name and the generation of the link's own device that
/// goes with it (ownDevice.h), read together: a device opened for a name is
/// recorded under that name's generation, also while the host renames.
struct NamedDevice {
    std::string name;
    unsigned long generation = 0;
};
NamedDevice currentNamedDevice();

/// The link's port when it is open; otherwise null, with errno set to ENODEV
/// so that a host's -1 carries a reason. Called with portStateMutex held.
SerialPort* openPort();
bool portIsOpen();
/// One read from the open port: the byte count, 0, or -1 (ENODEV when no
/// open port exists).
int readPort(void* buffer, int capacity);

/// Read and write errors that mean the device is gone.
bool signalsLoss(int error);
/// Whether the open port's line is hung up (an unplugged adapter reads 0, as
/// an idle line does). hungUp is called with portStateMutex held.
bool hungUp(const SerialPort& port);
bool portHungUp();

/// Closes the lost open port and reports the loss, as closeLostPort does.
void noticeLoss(const std::string& reason, int error = 0);
/// Closes a lost port so that the kernel frees the device, and adds the line
/// that reports the loss unless it continues the outage. Called with
/// portStateMutex held.
void closeLostPort(SerialPort& port, const std::string& reason, int error = 0);
/// Ends a reopened port's probation once its time is over, on a reader's pass
/// that found the port usable. Called with portStateMutex held.
void endServedProbation();

/// Prints the messages added so far and hands their events to the host.
/// Called without portStateMutex.
void printHeldMessages();

/// At unload: gives up the lock and the exclusive mode of the port, whose
/// descriptor stays open until the process ends.
void releaseClaimOfOpenPort();

} // namespace padlinkdriver
