// SPDX-License-Identifier: MIT
#pragma once
// The terminal interface's line speeds, written once: each rate in bits per
// second with its SerialPort::BaudRate (the kernel's speed code) and the C
// library's own constant. It checks the enumeration at compile time, feeds
// SerialPort::BaudRateMake and the driver's baudRateMap, and translates
// between a BaudRate and the C library's speed_t. Internal to the library.
//
// Up to glibc 2.41 a speed_t is the kernel's code (B1000000 == 0x1008); from
// 2.42 on it is the rate itself (B1000000 == 1000000), and cfsetospeed takes
// and cfgetospeed returns rates. A BaudRate keeps the kernel's codes either
// way, so every value crossing the terminal interface goes through here.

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

// Whether this C library's speed_t is the rate (glibc 2.42 and later) rather
// than the kernel's code.
inline constexpr bool kSystemSpeedIsRate = B9600 == 9600;

// Every constant is of the one encoding this C library uses: the kernel's
// code, which the BaudRate holds, or the rate.
constexpr bool everySystemConstantIsOfOneEncoding()
{
    for (const LineSpeed& entry : kLineSpeeds) {
        const unsigned long expected = kSystemSpeedIsRate ? entry.rate : static_cast<unsigned long>(entry.speed);
        if (entry.systemConstant != expected)
            return false;
    }
    return true;
}
static_assert(everySystemConstantIsOfOneEncoding(),
              "a SerialPort::BaudRate is not the kernel's code of the C library's speed constant");
static_assert(sizeof kLineSpeeds / sizeof kLineSpeeds[0] == 31, "the terminal interface has 31 speeds");

// The entry of a BaudRate, or nullptr for a value the enumeration does not name.
constexpr const LineSpeed* entryOf(SerialPort::BaudRate speed)
{
    for (const LineSpeed& entry : kLineSpeeds)
        if (entry.speed == speed)
            return &entry;
    return nullptr;
}

// The entry of a speed_t as cfgetospeed returns it, or nullptr for another value.
constexpr const LineSpeed* entryOfSystemSpeed(speed_t systemSpeed)
{
    for (const LineSpeed& entry : kLineSpeeds)
        if (entry.systemConstant == systemSpeed)
            return &entry;
    return nullptr;
}

} // namespace padlinkspeeds
