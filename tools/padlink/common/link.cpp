// SPDX-License-Identifier: MIT
#include "common/link.h"

#include "deviceIdentity.h"
#include "common/foundLineSettings.h"
#include "common/portAccess.h"
#include "common/printable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace padlinktool {

namespace {

// /dev/tty: the node that stands for the opening process's own controlling terminal.
constexpr unsigned kTtyMajor = 5;

// This process's controlling terminal (what /dev/tty opens), from
// /proc/self/stat; 0 when it has none.
dev_t ownControllingTerminal()
{
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    char state = 0;
    long parent = 0, group = 0, session = 0;
    unsigned long terminal = 0;
    if (close == std::string::npos ||
        std::sscanf(text.c_str() + close + 1, " %c %ld %ld %ld %lu", &state, &parent, &group, &session, &terminal) != 5)
        return 0;
    // The kernel's new_encode_dev, undone.
    return makedev((terminal >> 8) & 0xfff, (terminal & 0xff) | ((terminal >> 12) & 0xfff00));
}

// The name of the device node behind `device` (ttyS0 for a link to it).
std::string nodeName(const std::string& device)
{
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(device, error);
    return (error ? std::filesystem::path(device) : real).filename().string();
}

// The programs that wait for a login on a serial console (a getty) and take it.
bool isLoginProgram(const std::string& command)
{
    return command == "agetty" || command == "getty" || command == "mingetty" || command == "login";
}

// A terminal that is some session's controlling terminal (a shell's, a
// person's window) is not a serial port: monitor would set it raw at 1000000
// baud and exclusive, and what the user types there would reach monitor. Says
// whose it is, from its node's status: opening it would already touch it.
std::string whoseControllingTerminal(const std::string& device)
{
    struct stat node {};
    if (stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
        return "";
    const bool ownTty = major(node.st_rdev) == kTtyMajor && minor(node.st_rdev) == 0;
    const dev_t terminal = ownTty ? ownControllingTerminal() : node.st_rdev;
    const std::optional<padlinkidentity::SessionLeader> session =
        terminal != 0 ? padlinkidentity::controllingSessionOf(terminal, ownTty ? 0 : node.st_dev) : std::nullopt;
    if (!session)
        return "";
    const std::string whose = printable(device) + " is the controlling terminal of session " +
                              std::to_string(session->pid) + " (" + printable(session->command) +
                              (ownTty ? ", this very terminal" : "") + ")";
    if (!ownTty && isLoginProgram(session->command))
        return whose + ": a login runs on that serial port (a serial console); to use it for a device, stop that "
                       "getty first, e.g. sudo systemctl stop serial-getty@" +
               printable(nodeName(device)) + ".service";
    return whose + ", a shell's or a person's window, not a serial port: name a serial port (padlink ports lists them)";
}

// The device's settings as padlink found them, put back by stopLink.
FoundLineSettings foundSettings;

// Whether the library was started: an awaited device that is not there yet
// leaves it unstarted.
bool linkStarted = false;

// The library reports a failed open only on standard output, so padlink
// opens the device first for a clear reason, and the fix. That descriptor
// stays open until the link holds the port: closing it in between would drop
// DTR and raise it again, which resets many boards. Returns the descriptor,
// or -1 with the reason in `error` and the open's errno in `openErrno`.
int openForCheck(const std::string& device, std::string& error, int& openErrno)
{
    error = whoseControllingTerminal(device);
    if (!error.empty())
        return -1;
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        openErrno = errno;
        error = explainOpenFailure(device, openErrno);
        return -1;
    }
    if (isatty(fd) == 0) {
        close(fd);
        error = printable(device) + " is not a terminal device: name a serial port (padlink ports lists them)";
        return -1;
    }
    // The pseudo-terminal multiplexer (/dev/ptmx): each open makes a new
    // pseudo-terminal, whose far side nobody has.
    int number = 0;
    if (ioctl(fd, TIOCGPTN, &number) == 0) {
        close(fd);
        error = printable(device) + " is the master side of a pseudo-terminal (opening /dev/ptmx makes a new one "
                                    "that no device is on): name its device side, /dev/pts/N, such as padlink "
                                    "peripheral prints";
        return -1;
    }
    return fd;
}

// Why the link could not open a device that padlink itself could open: a
// lock of another program (the link locks its port), another program's
// exclusive mode (which root's open passes, and the link heeds), or the
// device went away.
std::string whyTheLinkFailed(const std::string& device, int checkFd)
{
    if (flock(checkFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return explainOpenFailure(device, EBUSY);
    flock(checkFd, LOCK_UN);
    int exclusive = 0;
    if (ioctl(checkFd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return explainOpenFailure(device, EBUSY);
    return "the link could not open " + printable(device) + " although padlink could; did it go away?";
}

void startOn(const std::string& device, const RecvDataHandler& onBytes)
{
    setSerialName(device);
    registerRecDataCallback(onBytes);
    startPadLink();
    linkStarted = true;
}

} // namespace

bool startLink(const std::string& device, const RecvDataHandler& onBytes, std::string& error, bool awaitAbsent)
{
    int openErrno = 0;
    const int checkFd = openForCheck(device, error, openErrno);
    if (checkFd < 0 && awaitAbsent && openErrno == ENOENT) {
        // Nothing is started: the library's own opening would take whatever
        // appears at the path, a session's terminal included, unchecked.
        error.clear();
        return true;
    }
    if (checkFd < 0)
        return false;
    foundSettings.read(checkFd); // before the link sets its own
    startOn(device, onBytes);
    const bool opened = padLinkIsOpen();
    if (!opened) {
        stopLink();
        error = whyTheLinkFailed(device, checkFd);
        close(checkFd);
        return false;
    }
    foundSettings.keep(checkFd);
    return true;
}

bool linkIsOpen()
{
    return linkStarted && padLinkIsOpen();
}

void letGoOfLostDevice()
{
    foundSettings.release(false);
}

void stopLink(bool restoreSettings)
{
    if (linkStarted) {
        stopPadLink();
        unrigsterRecDataCallback(0);
        linkStarted = false;
    }
    foundSettings.release(restoreSettings);
}

SendOutcome sendEvery(const uint8_t* data, size_t size, size_t& done, int patienceMs)
{
    done = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (done < size) {
        const int chunk = static_cast<int>(std::min<size_t>(size - done, 4096));
        const int sent = sendData(data + done, chunk);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        // ENODEV: the link closed the lost port; EIO, ENXIO: it is about to.
        if (sent < 0 && (errno == ENODEV || errno == EIO || errno == ENXIO))
            return SendOutcome::deviceGone;
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return SendOutcome::failed;
        if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(patienceMs))
            return SendOutcome::failed;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return SendOutcome::sent;
}

bool sendAll(const uint8_t* data, size_t size, int patienceMs)
{
    size_t done = 0;
    return sendEvery(data, size, done, patienceMs) == SendOutcome::sent;
}

double readerCpuSeconds()
{
    // The link names its reader thread; find it among this process's threads.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "padLink-reader")
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        long long runNanoseconds = 0;
        schedstat >> runNanoseconds;
        return static_cast<double>(runNanoseconds) / 1e9;
    }
    return 0;
}

} // namespace padlinktool
