// SPDX-License-Identifier: MIT
// The check of a node the link just opened: it must be the link's own
// device, chosen for the name the host still has. Pseudo-terminals play the
// devices (each has an identity of its own). And how the link tells its
// adapter from others that share its serial number, on the facts sysfs and
// /dev would give.
#include "ownDevice.h"

#include "support/pty.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using padlinkdriver::NodeChoice;
using padlinkdriver::OwnRecord;
using padlinkidentity::DeviceIdentity;
using padlinkidentity::Sighting;

TEST(OwnDevice, ANodeGivenToAnotherDeviceAfterTheLookIsRefused)
{
    testsupport::Pty own, stranger;
    const NodeChoice first = padlinkdriver::whereIsOwnDevice(own.path(), true, padlinkdriver::ownDeviceGeneration());
    padlinkdriver::recordOwnDevice(own.slave(), own.path(), first.generation);

    // The look found the link's device at its path; by the open another stands there.
    const NodeChoice choice = padlinkdriver::whereIsOwnDevice(own.path(), false, padlinkdriver::ownDeviceGeneration());
    ASSERT_EQ(choice.path, own.path());
    EXPECT_TRUE(padlinkdriver::whyNotOwnDevice(own.slave(), own.path(), choice.generation).empty());
    const std::string refusal = padlinkdriver::whyNotOwnDevice(stranger.slave(), own.path(), choice.generation).text;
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
    EXPECT_FALSE(padlinkdriver::whyNotOwnDevice(own.slave(), own.path(), stale.generation).empty())
        << "with no identity recorded any more, the old name's node would pass unchecked";

    // Nor does an open made for the old name become the link's device.
    padlinkdriver::recordOwnDevice(own.slave(), own.path(), stale.generation);
    const NodeChoice fresh = padlinkdriver::whereIsOwnDevice(other.path(), false, padlinkdriver::ownDeviceGeneration());
    EXPECT_EQ(fresh.path, other.path());
    EXPECT_EQ(fresh.device, "") << "nothing recorded: the host's new name is taken as it is";
    EXPECT_TRUE(padlinkdriver::whyNotOwnDevice(other.slave(), other.path(), fresh.generation).empty());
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
        EXPECT_EQ(choice.notice.text.rfind("padLink: " + path + " is now a new pseudo-terminal under the same number "
                                           "(pseudo-terminal " + number + ", made at ", 0), 0u) << choice.notice.text;
        EXPECT_NE(choice.notice.text.find(", the link's at "), std::string::npos) << choice.notice.text;
        return;
    }
    GTEST_SKIP() << "no new pseudo-terminal got the lost one's number back";
}

// An FTDI adapter with the serial number clones share, on USB port `port`,
// whose node (inode `inode`) last changed at second `changed`.
Sighting clone(const std::string& path, const std::string& port, ino_t inode, time_t changed,
               const std::string& serial = "DUP0")
{
    Sighting seen;
    seen.path = path;
    seen.identity.kind = DeviceIdentity::Kind::usb;
    seen.identity.number = makedev(188, static_cast<unsigned>(inode % 100));
    seen.identity.vendor = "0403";
    seen.identity.product = "6001";
    seen.identity.serial = serial;
    seen.identity.usbPort = port;
    seen.identity.usbInterface = "00";
    seen.identity.usbPortNumber = "0";
    seen.node.filesystem = 6;
    seen.node.inode = inode;
    seen.node.changed.tv_sec = changed;
    return seen;
}

// The link opened ttyUSB0 (inode 100) on port 1-1, and last saw it present at second 1000.
OwnRecord ownOnPort11(bool serialShared)
{
    const Sighting opened = clone("/dev/ttyUSB0", "1-1", 100, 900);
    OwnRecord record{opened.identity, opened.node, {}, serialShared};
    record.lastSeen.tv_sec = 1000;
    return record;
}

std::vector<std::string> pathsOf(const std::vector<Sighting>& nodes)
{
    std::vector<std::string> paths;
    for (const Sighting& node : nodes)
        paths.push_back(node.path);
    return paths;
}

struct Look {
    const char* what;
    bool serialSharedBefore;
    std::vector<Sighting> seen;
    std::vector<std::string> own, twins;
    bool serialSharedAfter;
};

TEST(OwnDevice, AnAdapterThatSharesTheSerialNumberIsNeverTakenForTheLinksOwn)
{
    const Sighting itself = clone("/dev/ttyUSB0", "1-1", 100, 900);
    const Sighting touched = clone("/dev/ttyUSB0", "1-1", 100, 1005); // udev touched it since
    const Sighting beside = clone("/dev/ttyUSB1", "1-2", 101, 990);   // there while the link's was
    const Sighting movedOn = clone("/dev/ttyUSB2", "1-4", 102, 1010); // made after it was last seen
    const Sighting backHome = clone("/dev/ttyUSB3", "1-1", 103, 1020);
    const Sighting another = clone("/dev/ttyUSB4", "1-3", 104, 1030, "PAD7");
    const Look looks[] = {
        {"its own node", false, {itself}, {"/dev/ttyUSB0"}, {}, false},
        {"its own node, touched since", false, {touched}, {"/dev/ttyUSB0"}, {}, false},
        {"a unique serial number on another USB port: the adapter moved", false, {movedOn}, {"/dev/ttyUSB2"}, {}, false},
        {"a node that stood beside it", false, {beside}, {}, {"/dev/ttyUSB1"}, true},
        {"once one stood beside it, another USB port is not enough", false, {movedOn, beside},
         {}, {"/dev/ttyUSB1", "/dev/ttyUSB2"}, true},
        {"a shared serial number: its own USB port", true, {movedOn, backHome}, {"/dev/ttyUSB3"}, {"/dev/ttyUSB2"}, true},
        {"two new nodes alike: both are candidates (the caller opens neither)", false, {movedOn, backHome},
         {"/dev/ttyUSB2", "/dev/ttyUSB3"}, {}, false},
        {"another serial number is neither", false, {another}, {}, {}, false},
    };
    for (const Look& look : looks) {
        OwnRecord record = ownOnPort11(look.serialSharedBefore);
        const padlinkdriver::SortedNodes sorted = padlinkdriver::sortOut(record, look.seen);
        EXPECT_EQ(pathsOf(sorted.own), look.own) << look.what;
        EXPECT_EQ(pathsOf(sorted.twins), look.twins) << look.what;
        EXPECT_EQ(record.serialShared, look.serialSharedAfter) << look.what;
    }
}

TEST(OwnDevice, AnAdapterWithoutASerialNumberIsNeverJudgedByWhenItsNodeWasMade)
{
    Sighting opened = clone("/dev/ttyUSB0", "1-1", 100, 900, "");
    OwnRecord record{opened.identity, opened.node, {}, false};
    record.lastSeen.tv_sec = 1000;
    // Its USB port tells it: a node made while it was there on its port is
    // not judged by its age (no serial number is shared).
    const Sighting samePort = clone("/dev/ttyUSB1", "1-1", 101, 990, "");
    const Sighting otherPort = clone("/dev/ttyUSB2", "1-2", 102, 1010, "");
    const padlinkdriver::SortedNodes sorted = padlinkdriver::sortOut(record, {samePort, otherPort});
    EXPECT_EQ(pathsOf(sorted.own), std::vector<std::string>{"/dev/ttyUSB1"});
    EXPECT_TRUE(sorted.twins.empty());
    EXPECT_FALSE(record.serialShared);
}

} // namespace
