// SPDX-License-Identifier: MIT
// Who the device behind a terminal node is (deviceIdentity.h).
#include "deviceIdentity.h"
#include "ptyVouching.h"

#include "printablePath.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace padlinkidentity {

namespace {

// The kernel's pseudo-terminal devices (UNIX98_PTY_SLAVE_MAJOR and the seven
// after it); they have no folder in sysfs.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;

bool isPseudoTerminal(dev_t number)
{
    return major(number) >= kFirstPtyMajor && major(number) <= kLastPtyMajor;
}

// A short sysfs attribute without its line end; empty when absent.
std::string readAttribute(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char text[256];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return "";
    std::string value(text, static_cast<size_t>(length));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

std::string resolved(const std::string& path)
{
    std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), std::free);
    return real ? std::string(real.get()) : std::string();
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string numberText(dev_t number)
{
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// The device's folder in sysfs ("/sys/devices/.../ttyUSB0/tty/ttyUSB0"), or
// empty when sysfs does not list it.
std::string sysfsFolderOf(dev_t number)
{
    return resolved("/sys/dev/char/" + numberText(number));
}

// Fills in the USB device above `folder`, if there is one, and which of its
// ports the terminal is: the nearest interface and usb-serial port below it.
bool readUsbAncestor(std::string folder, DeviceIdentity& identity)
{
    std::string interface, portNumber;
    while (folder.size() > std::strlen("/sys/devices")) {
        if (portNumber.empty() && interface.empty() && exists(folder + "/port_number"))
            portNumber = readAttribute(folder + "/port_number");
        if (interface.empty() && exists(folder + "/bInterfaceNumber"))
            interface = readAttribute(folder + "/bInterfaceNumber");
        if (exists(folder + "/idVendor") && exists(folder + "/busnum")) {
            identity.usbInterface = interface;
            identity.usbPortNumber = portNumber;
            identity.kind = DeviceIdentity::Kind::usb;
            identity.vendor = readAttribute(folder + "/idVendor");
            identity.product = readAttribute(folder + "/idProduct");
            identity.serial = readAttribute(folder + "/serial");
            identity.usbPort = folder.substr(folder.rfind('/') + 1);
            return true;
        }
        folder.erase(folder.rfind('/'));
    }
    return false;
}

std::string kindOfFile(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device that is no terminal";
}

// Whether sysfs lists the character device as a terminal; true where sysfs
// cannot tell.
bool terminalClass(dev_t number)
{
    if (isPseudoTerminal(number))
        return true;
    const std::string folder = "/sys/dev/char/" + numberText(number);
    if (!exists("/sys/dev/char"))
        return true;
    const std::string subsystem = resolved(folder + "/subsystem");
    return subsystem.size() >= 4 && subsystem.compare(subsystem.size() - 4, 4, "/tty") == 0;
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// From /proc/PID/stat: the session ID and the controlling terminal. The
// command may hold anything, a ')' included: the fields follow the last ')'.
bool readSessionFields(const std::string& pid, long& session, long& terminal, std::string& command)
{
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return false;
    const std::string stat(text, static_cast<size_t>(length));
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    command = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0, group = 0;
    return std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %ld", &state, &parent, &group, &session, &terminal) ==
           5;
}

// The kernel's encoding of a terminal number in /proc/PID/stat (new_encode_dev).
long encodedTerminal(dev_t number)
{
    const unsigned long major_ = major(number), minor_ = minor(number);
    return static_cast<long>((minor_ & 0xff) | (major_ << 8) | ((minor_ & ~0xffUL) << 12));
}

bool isNumber(const char* name)
{
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

} // namespace

DeviceIdentity identityOf(const struct stat& status)
{
    DeviceIdentity identity;
    identity.number = status.st_rdev;
    if (isPseudoTerminal(status.st_rdev)) {
        identity.kind = DeviceIdentity::Kind::pseudoTerminal;
        identity.ptyFilesystem = status.st_dev;
        identity.ptyCreated = status.st_ctim;
        identity.vouchedAs = vouchedIdentity(status);
        identity.ptyOwner = status.st_uid;
        return identity;
    }
    const std::string folder = sysfsFolderOf(status.st_rdev);
    if (folder.empty())
        return identity; // unreadable
    if (!readUsbAncestor(folder, identity)) {
        identity.kind = DeviceIdentity::Kind::other;
        identity.sysfsDevice = folder;
    }
    return identity;
}

Node inspect(const std::string& path)
{
    Node node;
    struct stat status{};
    if (stat(path.c_str(), &status) != 0)
        return node;
    node.exists = true;
    node.file = nodeFileOf(status);
    if (!S_ISCHR(status.st_mode)) {
        node.kindOfFile = kindOfFile(status.st_mode);
        return node;
    }
    node.terminal = terminalClass(status.st_rdev);
    if (!node.terminal) {
        node.kindOfFile = kindOfFile(status.st_mode);
        return node;
    }
    node.identity = identityOf(status);
    return node;
}

bool namedBySerialNumber(const DeviceIdentity& identity)
{
    return identity.kind == DeviceIdentity::Kind::usb && !identity.serial.empty();
}

NodeFile nodeFileOf(const struct stat& status)
{
    return NodeFile{status.st_dev, status.st_ino, status.st_ctim};
}

bool sameDevice(const DeviceIdentity& own, const DeviceIdentity& found, bool serialShared)
{
    using Kind = DeviceIdentity::Kind;
    if (own.kind != found.kind)
        return false;
    switch (own.kind) {
    case Kind::unreadable:
        return false;
    case Kind::usb:
        if (own.vendor != found.vendor || own.product != found.product || own.usbInterface != found.usbInterface ||
            own.usbPortNumber != found.usbPortNumber)
            return false;
        if (!own.serial.empty())
            return own.serial == found.serial && (!serialShared || own.usbPort == found.usbPort);
        return found.serial.empty() && own.usbPort == found.usbPort;
    case Kind::other:
        return own.sysfsDevice == found.sysfsDevice && own.number == found.number;
    case Kind::pseudoTerminal:
        // A new pseudo-terminal may get the number of one that ended: only
        // the same node, made at the same moment, is the same one. Where the
        // peripheral that plays them vouches for both, its word decides: a
        // swapped device is another one even when the clock did not move
        // between the two nodes. Each user speaks only for the terminals
        // they made: another's word, with the same identity, is another
        // device.
        if (!own.vouchedAs.empty() && !found.vouchedAs.empty())
            return own.vouchedAs == found.vouchedAs && own.ptyOwner == found.ptyOwner &&
                   own.ptyFilesystem == found.ptyFilesystem;
        return own.number == found.number && own.ptyFilesystem == found.ptyFilesystem &&
               sameTime(own.ptyCreated, found.ptyCreated);
    }
    return false;
}

std::string describe(const DeviceIdentity& identity)
{
    using padlinkmessages::printablePath;
    switch (identity.kind) {
    case DeviceIdentity::Kind::usb:
        return "USB " + printablePath(identity.vendor) + ":" + printablePath(identity.product) +
               (identity.serial.empty() ? " without serial number" : " serial " + printablePath(identity.serial)) +
               " on port " + printablePath(identity.usbPort) +
               (identity.usbInterface.empty() ? "" : ", interface " + printablePath(identity.usbInterface)) +
               (identity.usbPortNumber.empty() ? "" : ", port number " + printablePath(identity.usbPortNumber));
    case DeviceIdentity::Kind::other:
        return "the device " + printablePath(identity.sysfsDevice) + " (" + numberText(identity.number) + ")";
    case DeviceIdentity::Kind::pseudoTerminal:
        return "pseudo-terminal " + numberText(identity.number);
    case DeviceIdentity::Kind::unreadable:
        break;
    }
    return "device " + numberText(identity.number) + " (no identity readable)";
}

namespace {

// Unix 98 pseudo-terminals: /dev/pts/N is this major number and minor N.
constexpr unsigned kPseudoTerminalMajor = 136;

// Whether process `pid` is seen to hold the pseudo-terminal `number` only in
// other devpts instances than `instance`: it has descriptors of that number,
// and none of them in `instance`. Without such a descriptor nothing is
// known, and the session counts (a refusal is the safe mistake). Only
// descriptors whose target ends in /N are examined: a stat of any other
// (a file on a stalled network mount) could block.
bool holdsItOnlyElsewhere(const std::string& pid, dev_t number, dev_t instance)
{
    const std::string descriptors = "/proc/" + pid + "/fd";
    const std::string suffix = "/" + std::to_string(minor(number));
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(descriptors.c_str()), closedir);
    bool elsewhere = false;
    while (fds) {
        const dirent* entry = readdir(fds.get());
        if (entry == nullptr)
            break;
        const std::string link = descriptors + "/" + entry->d_name;
        char target[PATH_MAX];
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        const std::string name(target, length > 0 ? static_cast<size_t>(length) : 0);
        if (entry->d_name[0] == '.' || name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat status{};
        if (stat(link.c_str(), &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != number)
            continue;
        if (status.st_dev == instance)
            return false;
        elsewhere = true;
    }
    return elsewhere;
}

// Whether process `pid`'s controlling terminal `number` is seen to be
// another devpts instance's pseudo-terminal than the one in `instance`.
bool inAnotherInstance(const std::string& pid, dev_t number, dev_t instance)
{
    return instance != 0 && major(number) == kPseudoTerminalMajor && holdsItOnlyElsewhere(pid, number, instance);
}

} // namespace

std::optional<SessionLeader> controllingSessionOf(dev_t number, dev_t instance)
{
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return std::nullopt;
    const long wanted = encodedTerminal(number);
    std::optional<SessionLeader> someMember;
    while (const dirent* entry = readdir(proc.get())) {
        if (!isNumber(entry->d_name))
            continue;
        long session = 0, terminal = 0;
        std::string command;
        if (!readSessionFields(entry->d_name, session, terminal, command) || terminal != wanted || terminal == 0 ||
            inAnotherInstance(entry->d_name, number, instance))
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid == session)
            return SessionLeader{pid, command};
        if (!someMember) { // the leader may be hidden or gone: name the session and a member
            std::string leaderCommand;
            long leaderSession = 0, leaderTerminal = 0;
            const bool leaderSeen = readSessionFields(std::to_string(session), leaderSession, leaderTerminal, leaderCommand);
            someMember = SessionLeader{static_cast<pid_t>(session), leaderSeen ? leaderCommand : command};
        }
    }
    return someMember;
}

std::vector<Sighting> findAllInDev(const DeviceIdentity& own)
{
    std::vector<Sighting> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dev(opendir("/dev"), closedir);
    if (!dev || own.kind == DeviceIdentity::Kind::unreadable)
        return found;
    while (const dirent* entry = readdir(dev.get())) {
        if (std::strncmp(entry->d_name, "tty", 3) != 0)
            continue;
        const std::string path = std::string("/dev/") + entry->d_name;
        struct stat status{};
        if (lstat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode) || major(status.st_rdev) != major(own.number))
            continue;
        const DeviceIdentity identity = identityOf(status);
        if (sameDevice(own, identity))
            found.push_back(Sighting{path, identity, nodeFileOf(status)});
    }
    return found;
}

} // namespace padlinkidentity
