// SPDX-License-Identifier: MIT
// The check of a node the link just opened: it must be the link's own
// device, chosen for the name the host still has. Pseudo-terminals play the
// devices (each has an identity of its own).
#include "ownDevice.h"

#include "support/pty.h"

#include <gtest/gtest.h>

namespace {

using padlinkdriver::NodeChoice;

TEST(OwnDevice, ANodeGivenToAnotherDeviceAfterTheLookIsRefused)
{
    testsupport::Pty own, stranger;
    const NodeChoice first = padlinkdriver::whereIsOwnDevice(own.path(), true, padlinkdriver::ownDeviceGeneration());
    padlinkdriver::recordOwnDevice(own.slave(), own.path(), first.generation);

    // The look found the link's device at its path; by the open another stands there.
    const NodeChoice choice = padlinkdriver::whereIsOwnDevice(own.path(), false, padlinkdriver::ownDeviceGeneration());
    ASSERT_EQ(choice.path, own.path());
    EXPECT_EQ(padlinkdriver::whyNotOwnDevice(own.slave(), own.path(), choice.generation), "");
    const std::string refusal = padlinkdriver::whyNotOwnDevice(stranger.slave(), own.path(), choice.generation);
    EXPECT_NE(refusal.find("is now another device (pseudo-terminal"), std::string::npos) << refusal;
}

TEST(OwnDevice, AChoiceMadeBeforeTheHostNamedANewDeviceIsVoid)
{
    testsupport::Pty own, other;
    const NodeChoice first = padlinkdriver::whereIsOwnDevice(own.path(), true, padlinkdriver::ownDeviceGeneration());
    padlinkdriver::recordOwnDevice(own.slave(), own.path(), first.generation);

    // The reader chose the old name; the host names another device (setSerialName) before the open.
    const NodeChoice stale = padlinkdriver::whereIsOwnDevice(own.path(), false, padlinkdriver::ownDeviceGeneration());
    padlinkdriver::forgetOwnDevice();
    EXPECT_NE(padlinkdriver::whyNotOwnDevice(own.slave(), own.path(), stale.generation), "")
        << "with no identity recorded any more, the old name's node would pass unchecked";

    // Nor does an open made for the old name become the link's device.
    padlinkdriver::recordOwnDevice(own.slave(), own.path(), stale.generation);
    const NodeChoice fresh = padlinkdriver::whereIsOwnDevice(other.path(), false, padlinkdriver::ownDeviceGeneration());
    EXPECT_EQ(fresh.path, other.path());
    EXPECT_EQ(fresh.device, "") << "nothing recorded: the host's new name is taken as it is";
    EXPECT_EQ(padlinkdriver::whyNotOwnDevice(other.slave(), other.path(), fresh.generation), "");
}

} // namespace
