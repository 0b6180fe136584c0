// SPDX-License-Identifier: MIT
// The check of a node the link just opened: it must be the link's own
// device, chosen for the name the host still has. Pseudo-terminals play the
// devices (each has an identity of its own).
#include "ownDevice.h"

#include "support/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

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

// A pseudo-terminal that ended leaves its number to the next one made, which
// the link must not take for its own; the notice says what differs.
TEST(OwnDevice, ANewPseudoTerminalUnderTheLostOnesNumberIsToldApart)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::optional<testsupport::Pty> own(std::in_place);
        const std::string path = own->path();
        const NodeChoice first = padlinkdriver::whereIsOwnDevice(path, true, padlinkdriver::ownDeviceGeneration());
        padlinkdriver::recordOwnDevice(own->slave(), path, first.generation);
        own.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a later creation time
        testsupport::Pty next;
        if (next.path() != path)
            continue; // another program took the number meanwhile
        const NodeChoice choice = padlinkdriver::whereIsOwnDevice(path, false, padlinkdriver::ownDeviceGeneration());
        EXPECT_EQ(choice.path, "");
        const std::string number = choice.device.substr(choice.device.find(' ') + 1);
        EXPECT_EQ(choice.notice.rfind("padLink: " + path + " is now a new pseudo-terminal under the same number "
                                      "(pseudo-terminal " + number + ", made at ", 0), 0u) << choice.notice;
        EXPECT_NE(choice.notice.find(", the link's at "), std::string::npos) << choice.notice;
        return;
    }
    GTEST_SKIP() << "no new pseudo-terminal got the lost one's number back";
}

} // namespace
