// SPDX-License-Identifier: MIT
// padlink peripheral: the virtual peripheral on a pseudo-terminal until
// Ctrl-C, answering every frame and, with --rate, streaming frames; says which
// frames it dropped for a wrong check byte.

#include "common/commandLine.h"
#include "common/commands.h"
#include "common/console.h"
#include "virtualPeripheral.h"

namespace padlinktool {

int runPeripheral(const PeripheralCommandOptions& options)
{
    warnAboveLineRate(options.rate);
    Console console;
    padlinkkit::VirtualPeripheral peripheral;
    peripheral.start({options.rate, 57, /*answerFrames=*/true, [&](const padlinkkit::Frame& frame) {
                          console.print("[%s] dropped frame #%u (%zu payload bytes): bad check byte: got 0x%02x, "
                                        "want 0x%02x\n",
                                        timeStamp().c_str(), frame.sequence, frame.payload.size(), frame.check,
                                        frame.expected);
                      }});
    console.print("virtual peripheral on %s (answers every frame%s); Ctrl-C stops\n", peripheral.devicePath().c_str(),
                  options.rate > 0 ? ", streams frames" : "");
    console.print("try: padlink monitor %s --frame\n", peripheral.devicePath().c_str());
    interruptedWithin(-1);
    peripheral.stop();
    const padlinkkit::PeripheralCounters counters = peripheral.counters();
    console.print("received %llu frames (%llu corrupt), answered %llu\n",
                  static_cast<unsigned long long>(counters.received.frames),
                  static_cast<unsigned long long>(counters.received.corrupt),
                  static_cast<unsigned long long>(counters.answers));
    return 0;
}

} // namespace padlinktool
