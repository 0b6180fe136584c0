// SPDX-License-Identifier: MIT
#pragma once
// The link's own device: who it is (recorded at every open), and where it
// stands while it is away. After a loss the link opens its own device only:
// at the host's path when it stands there, or under whichever name it came
// back. Internal to the library.

#include "deviceIdentity.h"
#include "padLink/linkEvents.h"

#include <mutex>
#include <string>
#include <vector>

namespace padlinkdriver {

/// Guards the record of the link's own device. The reader holds it while it
/// looks for the device; a forked child renews it (forkedChild.cpp).
extern std::mutex ownDeviceMutex;

/// Counts the host's names (forgetOwnDevice): read together with the name
/// (under serialNameMutex, which setSerialName holds while it renames), it
/// tells which name a choice, an open and a record were made for.
unsigned long ownDeviceGeneration();

/// What the link knows of its own device, to tell it from adapters that
/// share its identity (clones often share one serial number).
struct OwnRecord {
    padlinkidentity::DeviceIdentity identity;
    padlinkidentity::NodeFile node; ///< the node it was last opened through
    timespec lastSeen{};            ///< when the link last saw it present (coarse real-time clock)
    bool serialShared = false;      ///< another adapter with its serial number stood beside it
};

/// The nodes found with the identity of the link's device, sorted out.
struct SortedNodes {
    std::vector<padlinkidentity::Sighting> own;   ///< its device; more than one: none can be told to be
    std::vector<padlinkidentity::Sighting> twins; ///< other adapters with its serial number
};

/// Sorts out `seen`. A serial number names the device only while it is
/// unique: a node other than the one the link opened that stood in place
/// since before the link last saw its own device present is another adapter
/// beside it, never the link's device. Seeing one marks the serial number
/// shared (in `record`), and from then on the USB port must match too.
SortedNodes sortOut(OwnRecord& record, const std::vector<padlinkidentity::Sighting>& seen);

/// The reader saw the link's device present (data came, the line is not
/// hung up): a node made before now stood beside it.
void ownDeviceSeen();

/// Records the device of the port just opened on `path` (descriptor `fd`),
/// chosen by whereIsOwnDevice under `generation`. Nothing is recorded when
/// the host named a new device since: that one is to be opened next.
void recordOwnDevice(int fd, const std::string& path, unsigned long generation);

/// Forgets the device: the next open takes what stands at the host's path,
/// as a first open does (setSerialName starts afresh). Choices made before
/// are void from now on (see `generation`).
void forgetOwnDevice();

/// What the link says of a node it leaves unopened while it waits for its
/// device, with the facts of the waiting event that goes with it.
struct Notice {
    std::string text;     ///< a line for standard error; empty: nothing to say
    LinkWaitReason reason = LinkWaitReason::none;
    std::string path;     ///< the node it is about
    std::string device;   ///< the link's device, described
    std::string found;    ///< what stands there instead
    int session = 0;      ///< the session whose terminal it is
    std::string sessionCommand;
    bool empty() const { return text.empty(); }
};

/// Checks the descriptor just opened, before the line is touched: a node
/// may have been given to another device between the look and the open.
/// Empty when it is the link's device (or none is recorded yet, or it has no
/// readable identity and is matched by its path), and the host named no new
/// device since the choice made under `generation`; otherwise why not.
Notice whyNotOwnDevice(int fd, const std::string& path, unsigned long generation);

/// Where to open the link's device now.
struct NodeChoice {
    std::string path;       ///< empty: nothing of it to open now
    bool elsewhere = false; ///< its device came back under another name than the host's
    Notice notice;          ///< what stands at the host's path instead, or why no node is chosen
    std::string device;     ///< the device, for messages
    unsigned long generation = 0; ///< what the host had named when the choice was made
};

/// Before the first open (or after forgetOwnDevice), the host's `name` as
/// it is. After that, `name` when its own device stands there, otherwise the
/// node where its device came back, if any. Never a node that is no terminal
/// device, nor a terminal that is some session's controlling terminal.
/// `lookEverywhere`: look through /dev even if it did not change since the
/// last look (a new outage, a start). `namedIn`: the generation read with
/// `name` (ownDeviceGeneration); the choice carries it, so that a choice
/// made for a name the host has replaced since is refused at the open.
NodeChoice whereIsOwnDevice(const std::string& name, bool lookEverywhere, unsigned long namedIn);

} // namespace padlinkdriver
