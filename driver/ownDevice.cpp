// SPDX-License-Identifier: MIT
// The link's own device: its identity and where it stands (ownDevice.h).
#include "ownDevice.h"

#include "deviceIdentity.h"
#include "printablePath.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

namespace padlinkdriver {

// Guards what follows: the host renames the device while the reader looks.
std::mutex ownDeviceMutex;

namespace {

using padlinkidentity::DeviceIdentity;
using padlinkidentity::Sighting;
using padlinkmessages::printablePath;
bool recorded = false;
// Counts the host's new names (forgetOwnDevice): a choice, an open or a
// record made for an earlier name must not stand for the new one.
unsigned long generation = 0;
OwnRecord own;
// Nodes where the device may stand again: where it was last opened (links
// resolved: a pseudo-terminal or a UART keeps its node) and where it was
// last found elsewhere (maybe not open to this user yet).
std::string lastNode, lastFound;
// /dev's modification time at the last look through it: nodes come and go
// there, so an unchanged /dev holds no new place for the device.
timespec devStampAtLastLook{};
// The nodes with the device's identity at the last look through /dev.
std::vector<Sighting> census;

std::string nodeBehind(int fd, const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : path;
}

timespec devStamp()
{
    struct stat dev{};
    stat("/dev", &dev);
    return dev.st_mtim;
}

// /dev's modification time may not show a change: on kernels with coarse
// timestamps two changes within one tick leave it as it was. So the full
// look also runs this often while the device is away, a few reads of /dev
// that leave the away cadence as it is.
constexpr auto kFullLookEvery = std::chrono::seconds(2);
std::chrono::steady_clock::time_point lastFullLook{};

bool fullLookDue()
{
    return std::chrono::steady_clock::now() - lastFullLook >= kFullLookEvery;
}

bool devChangedSinceLastLook()
{
    const timespec now = devStamp();
    const bool changed = now.tv_sec != devStampAtLastLook.tv_sec || now.tv_nsec != devStampAtLastLook.tv_nsec;
    devStampAtLastLook = now;
    return changed;
}

// The last look through /proc for a session that has the device as its
// controlling terminal. It reads every process's status, so a device that
// keeps refusing the open (held by another program) is looked up again only
// after a while, not on every try.
constexpr auto kSessionLookValid = std::chrono::seconds(2);
struct SessionLook {
    dev_t number = 0;
    dev_t instance = 0;
    std::chrono::steady_clock::time_point when{};
    std::optional<padlinkidentity::SessionLeader> session;
};
SessionLook lastSessionLook;

std::optional<padlinkidentity::SessionLeader> sessionHolding(dev_t number, dev_t instance)
{
    const auto now = std::chrono::steady_clock::now();
    if (lastSessionLook.number != number || lastSessionLook.instance != instance ||
        now - lastSessionLook.when > kSessionLookValid)
        lastSessionLook = SessionLook{number, instance, now, padlinkidentity::controllingSessionOf(number, instance)};
    return lastSessionLook.session;
}

// A notice on `path` for `reason`, its text still to be written.
Notice noticeOn(const std::string& path, LinkWaitReason reason)
{
    Notice notice;
    notice.reason = reason;
    notice.path = path;
    notice.device = padlinkidentity::describe(own.identity);
    return notice;
}

// Why the device at `path` (a terminal) is not reopened: it is some session's
// controlling terminal, a shell's or a person's window. Empty when it is free.
Notice inUseAsControllingTerminal(const std::string& path, dev_t number)
{
    struct stat node{};
    const dev_t instance = stat(path.c_str(), &node) == 0 ? node.st_dev : 0;
    const std::optional<padlinkidentity::SessionLeader> session = sessionHolding(number, instance);
    if (!session)
        return Notice{};
    Notice notice = noticeOn(path, LinkWaitReason::sessionTerminal);
    notice.session = static_cast<int>(session->pid);
    notice.sessionCommand = session->command;
    notice.text = "padLink: " + printablePath(path) + " is the controlling terminal of session " +
                  std::to_string(session->pid) + " (" + printablePath(session->command) +
                  "); the link does not reopen a terminal in use, and waits for its device (" + notice.device + ")\n";
    return notice;
}

// "05:40:12.345", local time.
std::string clockTime(const timespec& when)
{
    tm local{};
    char text[16] = "?";
    if (localtime_r(&when.tv_sec, &local) != nullptr)
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
    char millis[24];
    std::snprintf(millis, sizeof millis, ".%03ld", when.tv_nsec / 1000000);
    return text + std::string(millis);
}

// What stands where the link's device stood, said so that it reads apart
// from the link's device: a pseudo-terminal that ended leaves its number to
// the next one made, which looks the same but for its instance and time.
std::string anotherDevice(const DeviceIdentity& found)
{
    const bool sameNumberedPty = found.kind == DeviceIdentity::Kind::pseudoTerminal &&
                                 own.identity.kind == DeviceIdentity::Kind::pseudoTerminal && found.number == own.identity.number;
    if (!sameNumberedPty)
        return "another device (" + padlinkidentity::describe(found) + ")";
    if (found.ptyFilesystem != own.identity.ptyFilesystem)
        return "a pseudo-terminal of another devpts instance under the same number (" +
               padlinkidentity::describe(found) + ")";
    return "a new pseudo-terminal under the same number (" + padlinkidentity::describe(found) + ", made at " +
           clockTime(found.ptyCreated) + ", the link's at " + clockTime(own.identity.ptyCreated) + ")";
}

Notice someoneElseAt(const std::string& name, const std::string& what)
{
    Notice notice = noticeOn(name, LinkWaitReason::anotherDevice);
    notice.found = what;
    notice.text = "padLink: " + printablePath(name) + " is now " + what + ", not the link's device (" + notice.device +
                  "); the link leaves it unopened and waits for its own. To take the new one, restart the host or "
                  "call setSerialName\n";
    return notice;
}

// What to do when a serial number names more than one adapter.
constexpr const char* kTellTwinsApart =
    "name the adapter by its USB port with a udev rule (padlink udev-rule), or call setSerialName with the node to use";

Notice twinBeside(const Sighting& twin)
{
    Notice notice = noticeOn(twin.path, LinkWaitReason::twin);
    notice.found = padlinkidentity::describe(twin.identity);
    notice.text = "padLink: " + printablePath(twin.path) + " (" + notice.found +
                  ") has the serial number of the link's device (" + notice.device +
                  ") but is another adapter that shares it; the link leaves it unopened and waits for its own on "
                  "USB port " + printablePath(own.identity.usbPort) + ". To take another, " + kTellTwinsApart + "\n";
    return notice;
}

// "/dev/ttyUSB1 and /dev/ttyUSB2 both", "/dev/ttyUSB1, /dev/ttyUSB2 and /dev/ttyUSB10 all"
Notice twinsAlike(std::vector<Sighting> alike)
{
    Notice notice = noticeOn(alike.front().path, LinkWaitReason::twin);
    std::sort(alike.begin(), alike.end(), [](const Sighting& a, const Sighting& b) {
        return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
    });
    std::string paths;
    for (size_t i = 0; i < alike.size(); ++i)
        paths += (i == 0 ? "" : i + 1 == alike.size() ? " and " : ", ") + printablePath(alike[i].path);
    notice.text = "padLink: " + paths + (alike.size() == 2 ? " both" : " all") +
                  " have the identity of the link's device (" + notice.device +
                  "): adapters that share a serial number cannot be told apart by it, so the link opens none of "
                  "them; " + kTellTwinsApart + "\n";
    return notice;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec coarseNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Whether the node at `path` is the link's device. A node seen as another
// adapter with its serial number becomes the notice when none is set yet.
bool isOwnDevice(const Sighting& seen, Notice& notice)
{
    if (own.identity.kind == DeviceIdentity::Kind::unreadable)
        return true; // matched by its path
    const SortedNodes sorted = sortOut(own, {seen});
    if (!sorted.twins.empty() && notice.empty())
        notice = twinBeside(sorted.twins.front());
    return !sorted.own.empty();
}

// The host's path: whether the link's device stands there, or what does.
bool ownDeviceAtName(const std::string& name, Notice& notice)
{
    const padlinkidentity::Node node = padlinkidentity::inspect(name);
    if (!node.exists)
        return false;
    if (!node.terminal) {
        notice = someoneElseAt(name, node.kindOfFile);
        return false;
    }
    // Without a readable identity the device is matched by its path.
    const bool same = own.identity.kind == DeviceIdentity::Kind::unreadable ||
                      padlinkidentity::sameDevice(own.identity, node.identity);
    if (!same) {
        notice = someoneElseAt(name, anotherDevice(node.identity));
        return false;
    }
    if (!isOwnDevice(Sighting{name, node.identity, node.file}, notice))
        return false;
    notice = inUseAsControllingTerminal(name, node.identity.number);
    return notice.empty();
}

// Whether the link's device stands at `path`, free to open.
bool ownDeviceAt(const std::string& path, Notice& notice)
{
    if (path.empty())
        return false;
    const padlinkidentity::Node node = padlinkidentity::inspect(path);
    if (!node.terminal || !padlinkidentity::sameDevice(own.identity, node.identity) ||
        !isOwnDevice(Sighting{path, node.identity, node.file}, notice))
        return false;
    const Notice inUse = inUseAsControllingTerminal(path, node.identity.number);
    if (notice.empty())
        notice = inUse;
    return inUse.empty();
}

// A device without a readable identity is matched by its path only. A
// pseudo-terminal has one node for its whole life, and is followed only
// through the host's path: a program that removes its link to one (as socat
// does) means it to go.
bool followedElsewhere()
{
    return own.identity.kind != DeviceIdentity::Kind::unreadable &&
           own.identity.kind != DeviceIdentity::Kind::pseudoTerminal;
}

// Takes the census of /dev when it may hold something new: it changed, the
// caller asks, or the last full look is a while ago.
void lookThroughDevIfDue(bool lookEverywhere)
{
    const bool devChanged = devChangedSinceLastLook(); // keeps the stamp current either way
    if (!followedElsewhere() || (!devChanged && !lookEverywhere && !fullLookDue()))
        return;
    lastFullLook = std::chrono::steady_clock::now();
    census = padlinkidentity::findAllInDev(own.identity);
}

std::optional<std::string> findElsewhere(const std::string& name, Notice& notice)
{
    if (!followedElsewhere())
        return std::nullopt;
    for (const std::string& place : {lastNode, lastFound})
        if (place != name && ownDeviceAt(place, notice))
            return place;
    for (const Sighting& seen : sortOut(own, census).own)
        if (seen.path != name && ownDeviceAt(seen.path, notice)) {
            lastFound = seen.path;
            return seen.path;
        }
    return std::nullopt;
}

// The nodes of the link's device besides the one at `chosen` (the same
// device under two names counts once): an adapter whose serial number
// others share may stand at several.
std::vector<Sighting> alikeBesides(const std::string& chosen)
{
    const padlinkidentity::Node node = padlinkidentity::inspect(chosen);
    std::vector<Sighting> alike{Sighting{chosen, node.identity, node.file}};
    for (const Sighting& seen : sortOut(own, census).own)
        if (seen.identity.number != node.identity.number)
            alike.push_back(seen);
    return alike;
}

} // namespace

SortedNodes sortOut(OwnRecord& record, const std::vector<Sighting>& seen)
{
    SortedNodes sorted;
    std::vector<Sighting> matching;
    for (const Sighting& node : seen) {
        if (!padlinkidentity::sameDevice(record.identity, node.identity))
            continue;
        const bool stoodBeside = padlinkidentity::namedBySerialNumber(record.identity) &&
                                 !(node.node.filesystem == record.node.filesystem && node.node.inode == record.node.inode) &&
                                 before(node.node.changed, record.lastSeen);
        if (stoodBeside) {
            record.serialShared = true;
            sorted.twins.push_back(node);
        } else {
            matching.push_back(node);
        }
    }
    for (const Sighting& node : matching)
        (padlinkidentity::sameDevice(record.identity, node.identity, record.serialShared) ? sorted.own : sorted.twins)
            .push_back(node);
    return sorted;
}

void ownDeviceSeen()
{
    std::lock_guard<std::mutex> lock(ownDeviceMutex);
    if (recorded)
        own.lastSeen = coarseNow();
}

void recordOwnDevice(int fd, const std::string& path, unsigned long chosenIn)
{
    struct stat status{};
    if (fstat(fd, &status) != 0)
        return;
    std::lock_guard<std::mutex> lock(ownDeviceMutex);
    if (chosenIn != generation)
        return;
    recorded = true;
    // Whether its serial number is shared is judged afresh from the nodes
    // that stand beside it from now on.
    own = OwnRecord{padlinkidentity::identityOf(status), padlinkidentity::nodeFileOf(status), coarseNow(), false};
    lastNode = nodeBehind(fd, path);
    lastFound.clear();
    census.clear();
    lastSessionLook = SessionLook{};
}

void forgetOwnDevice()
{
    std::lock_guard<std::mutex> lock(ownDeviceMutex);
    recorded = false;
    ++generation;
    own = OwnRecord{};
    lastNode.clear();
    lastFound.clear();
    census.clear();
}

Notice whyNotOwnDevice(int fd, const std::string& path, unsigned long chosenIn)
{
    std::lock_guard<std::mutex> lock(ownDeviceMutex);
    if (chosenIn != generation) {
        Notice renamed = noticeOn(path, LinkWaitReason::renamed);
        renamed.text = "padLink: the host named another device while the link opened " + printablePath(path) +
                       "; the link leaves it and opens the new one\n";
        return renamed;
    }
    if (!recorded || own.identity.kind == DeviceIdentity::Kind::unreadable)
        return Notice{};
    struct stat status{};
    if (fstat(fd, &status) != 0)
        return Notice{};
    const Sighting opened{path, padlinkidentity::identityOf(status), padlinkidentity::nodeFileOf(status)};
    const SortedNodes sorted = sortOut(own, {opened});
    if (!sorted.own.empty())
        return Notice{};
    if (!sorted.twins.empty())
        return twinBeside(opened);
    return someoneElseAt(path, anotherDevice(opened.identity));
}

unsigned long ownDeviceGeneration()
{
    std::lock_guard<std::mutex> lock(ownDeviceMutex);
    return generation;
}

NodeChoice whereIsOwnDevice(const std::string& name, bool lookEverywhere, unsigned long namedIn)
{
    std::lock_guard<std::mutex> lock(ownDeviceMutex);
    if (!recorded)
        return NodeChoice{name, false, Notice{}, "", namedIn};
    NodeChoice choice;
    choice.generation = namedIn;
    lookThroughDevIfDue(lookEverywhere);
    if (ownDeviceAtName(name, choice.notice)) {
        choice.path = name;
    } else if (const std::optional<std::string> found = findElsewhere(name, choice.notice)) {
        choice.path = *found;
        choice.elsewhere = true;
    } else if (const SortedNodes sorted = sortOut(own, census); !sorted.twins.empty() && choice.notice.empty()) {
        choice.notice = twinBeside(sorted.twins.front());
    }
    if (!choice.path.empty() && padlinkidentity::namedBySerialNumber(own.identity)) {
        const std::vector<Sighting> alike = alikeBesides(choice.path);
        if (alike.size() > 1) {
            choice.notice = twinsAlike(alike);
            choice.path.clear();
            choice.elsewhere = false;
        }
    }
    choice.device = padlinkidentity::describe(own.identity); // after the look: it may tell the port now counts
    return choice;
}

} // namespace padlinkdriver
