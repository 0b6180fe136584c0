// SPDX-License-Identifier: MIT
// What a host may ask the link: whether it has its device open, and the
// library's version.
#include "padLink/padLinkDriver.h"

#include "forkedChild.h"
#include "linkPort.h"

#define PADLINK_TEXT_OF(number) #number
#define PADLINK_VERSION_TEXT(major, minor, patch) PADLINK_TEXT_OF(major) "." PADLINK_TEXT_OF(minor) "." PADLINK_TEXT_OF(patch)

bool padLinkIsOpen()
{
    return !padlinkdriver::inForkedChild() && padlinkdriver::portIsOpen();
}

const char* padLinkVersion()
{
    return PADLINK_VERSION_TEXT(PADLINK_VERSION_MAJOR, PADLINK_VERSION_MINOR, PADLINK_VERSION_PATCH);
}
