// SPDX-License-Identifier: MIT
// padlink's stop signals: taken first thing in main, before any thread
// starts, for every command. A signal that came waits there until a command
// takes it, or the program ends.

#include "commands.h"
#include "stopSignals.h"

namespace padlinktool {
namespace {

padlinkkit::StopSignals& stopSignals()
{
    static padlinkkit::StopSignals signals;
    return signals;
}

} // namespace

void takeStopSignals()
{
    stopSignals();
}

bool interrupted()
{
    return stopSignals().arrived();
}

bool interruptedWithin(int waitMs)
{
    return stopSignals().arrived(waitMs);
}

int interruptDescriptor()
{
    return stopSignals().fd();
}

} // namespace padlinktool
