// SPDX-License-Identifier: MIT
#pragma once

// Marks the library's interface. The library is built with hidden visibility,
// so only what carries this attribute (and passes the linker's version script)
// is visible to a host.
#if defined(PADLINK_BUILDING_LIBRARY)
#define PADLINK_API __attribute__((visibility("default")))
#else
#define PADLINK_API
#endif
