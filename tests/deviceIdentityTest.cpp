// SPDX-License-Identifier: MIT
// Which recorded identities the link takes for its own device: the ports of
// one adapter are told apart, the adapter is followed to another USB port.
#include "deviceIdentity.h"

#include <gtest/gtest.h>

namespace {

using padlinkidentity::DeviceIdentity;

// Vendor and product are fixed, so identities built here can differ only in the four arguments,
// the fields under test.
DeviceIdentity usbPort(const std::string& serial, const std::string& usbPort, const std::string& interface,
                       const std::string& portNumber)
{
    DeviceIdentity identity;
    identity.kind = DeviceIdentity::Kind::usb;
    identity.vendor = "0403";
    identity.product = "6010";
    identity.serial = serial;
    identity.usbPort = usbPort;
    identity.usbInterface = interface;
    identity.usbPortNumber = portNumber;
    return identity;
}

// One comparison: `found` is held against the identity the test treats as its own, `same` is the
// expected verdict, and `what` names the case when it fails.
struct Match {
    const char* what;
    DeviceIdentity found;
    bool same;
};

TEST(DeviceIdentity, APortOfAnAdapterIsMatchedByItsInterfaceAndPortNumberToo)
{
    const DeviceIdentity channelB = usbPort("FT2PAD", "1-2", "01", "0");
    const DeviceIdentity unnamedB = usbPort("", "1-2", "01", "0");
    // Apart from the first, each case changes exactly one field of channelB, so a failure points
    // at the field that was misjudged. Only the change of USB port still counts as the same
    // device.
    const Match cases[] = {
        {"the same port", channelB, true},
        {"the same port on another USB port", usbPort("FT2PAD", "1-4.1", "01", "0"), true},
        {"another channel of the adapter", usbPort("FT2PAD", "1-2", "00", "0"), false},
        {"another port within the interface", usbPort("FT2PAD", "1-2", "01", "1"), false},
        {"another adapter", usbPort("FT2PAE", "1-2", "01", "0"), false},
    };
    for (const Match& match : cases)
        EXPECT_EQ(padlinkidentity::sameDevice(channelB, match.found), match.same) << match.what;
    // With both serials empty and the USB port equal, the interface (01 against 00) is all that
    // tells these two apart.
    EXPECT_FALSE(padlinkidentity::sameDevice(unnamedB, usbPort("", "1-2", "00", "0")))
        << "an adapter without a serial number: another channel on the same USB port";
    EXPECT_EQ(padlinkidentity::describe(channelB), "USB 0403:6010 serial FT2PAD on port 1-2, interface 01, port number 0");
}

TEST(DeviceIdentity, ASharedSerialNumberNeedsTheUsbPortToo)
{
    const DeviceIdentity own = usbPort("DUP0", "1-1", "00", "0");
    const Match cases[] = {
        {"its own USB port", usbPort("DUP0", "1-1", "00", "0"), true},
        {"another USB port", usbPort("DUP0", "1-2", "00", "0"), false},
        {"its own USB port, another serial number", usbPort("DUP1", "1-1", "00", "0"), false},
    };
    for (const Match& match : cases) {
        // The third argument says that the serial number is shared. DUP0 on 1-2 is then refused
        // although its serial matches.
        EXPECT_EQ(padlinkidentity::sameDevice(own, match.found, true), match.same) << match.what;
        // Without sharing, the serial decides alone, since interface and port number are equal in
        // all cases: DUP0 on 1-2 now matches, DUP1 on 1-1 still does not.
        EXPECT_EQ(padlinkidentity::sameDevice(own, match.found, false), match.found.serial == own.serial)
            << match.what << ", while the serial number is unique";
    }
}

} // namespace
