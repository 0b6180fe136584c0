// SPDX-License-Identifier: MIT
#pragma once
// The library's version: these macros at build time, padLinkVersion() at run
// time (the library the host runs with, which may be newer than the header it
// was built against). CMakeLists.txt checks that they match the project's
// version. Included by padLinkDriver.h.

#include "padLink/export.h"

#define PADLINK_VERSION_MAJOR 1
#define PADLINK_VERSION_MINOR 2
#define PADLINK_VERSION_PATCH 0

extern "C" {

/// The running library's version, "MAJOR.MINOR.PATCH"; a static string.
PADLINK_API const char* padLinkVersion();

} // extern "C"
