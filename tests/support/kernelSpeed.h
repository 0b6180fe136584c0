// SPDX-License-Identifier: MIT
#pragma once
// Test support: the line speed as the kernel holds it, read with TCGETS2,
// and the kernel's own speed codes. Independent of the C library's speed_t,
// whose encoding changed in glibc 2.42 (see serial/speedTable.h), so a test
// built on these fails under either C library when a translation is wrong.
// <asm/termbits.h> conflicts with <termios.h>, so the implementation is a
// translation unit of its own and this header includes neither.

#include <optional>

namespace testsupport {

// The kernel's code for a standard rate (its B constant, e.g. 0x1008 for
// 1000000), or nothing for another rate.
std::optional<unsigned> kernelSpeedCode(unsigned long rate);

// The output rate in baud the kernel holds for the terminal `fd`: the rate of
// the code in CBAUD, or c_ospeed when CBAUD is BOTHER. Nothing when the
// settings cannot be read or the code is unknown.
std::optional<unsigned long> kernelOutputRate(int fd);

} // namespace testsupport
