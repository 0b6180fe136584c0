#pragma once
// The terminal interface's line speeds, written once: each rate in bits per
// second with its SerialPort::BaudRate and the system's own constant. It
// checks the enumeration at compile time and feeds SerialPort::BaudRateMake
// and the driver's baudRateMap. Internal to the library.

#include <termios.h>

#include <cstddef>

#include "padLink/serialPort.h"

namespace padlinkspeeds {

struct LineSpeed {
    unsigned long rate;
    SerialPort::BaudRate speed;
    speed_t systemConstant;
};

#define PADLINK_LINE_SPEED(rate) LineSpeed{rate, SerialPort::Baud##rate, B##rate}
inline constexpr LineSpeed kLineSpeeds[] = {
    PADLINK_LINE_SPEED(0),       PADLINK_LINE_SPEED(50),      PADLINK_LINE_SPEED(75),
    PADLINK_LINE_SPEED(110),     PADLINK_LINE_SPEED(134),     PADLINK_LINE_SPEED(150),
    PADLINK_LINE_SPEED(200),     PADLINK_LINE_SPEED(300),     PADLINK_LINE_SPEED(600),
    PADLINK_LINE_SPEED(1200),    PADLINK_LINE_SPEED(1800),    PADLINK_LINE_SPEED(2400),
    PADLINK_LINE_SPEED(4800),    PADLINK_LINE_SPEED(9600),    PADLINK_LINE_SPEED(19200),
    PADLINK_LINE_SPEED(38400),   PADLINK_LINE_SPEED(57600),   PADLINK_LINE_SPEED(115200),
    PADLINK_LINE_SPEED(230400),  PADLINK_LINE_SPEED(460800),  PADLINK_LINE_SPEED(500000),
    PADLINK_LINE_SPEED(576000),  PADLINK_LINE_SPEED(921600),  PADLINK_LINE_SPEED(1000000),
    PADLINK_LINE_SPEED(1152000), PADLINK_LINE_SPEED(1500000), PADLINK_LINE_SPEED(2000000),
    PADLINK_LINE_SPEED(2500000), PADLINK_LINE_SPEED(3000000), PADLINK_LINE_SPEED(3500000),
    PADLINK_LINE_SPEED(4000000),
};
#undef PADLINK_LINE_SPEED

constexpr bool everySpeedIsTheSystemConstant()
{
    for (const LineSpeed& entry : kLineSpeeds)
        if (static_cast<speed_t>(entry.speed) != entry.systemConstant)
            return false;
    return true;
}
// The enumeration's values are handed to cfsetispeed unchanged.
static_assert(everySpeedIsTheSystemConstant(), "a SerialPort::BaudRate differs from the system's speed constant");
static_assert(sizeof kLineSpeeds / sizeof kLineSpeeds[0] == 31, "the terminal interface has 31 speeds");

} // namespace padlinkspeeds
