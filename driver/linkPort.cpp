// SPDX-License-Identifier: MIT
// The link's port: opened and claimed the link's way, reopened on the
// current device name while its device is away, closed when the device is
// lost, and what the link says about it (linkPort.h).
#include "linkPort.h"

#include "linkEvents.h"
#include "linkState.h"
#include "openSteps.h"
#include "ownDevice.h"
#include "padLink/padLinkDriver.h"
#include "portClaim.h"
#include "printablePath.h"

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

// Reaches the parts of the port that only the link needs: its descriptor, and
// opening it again (maybe on a new path), claimed for the link.
struct SerialPortAccess {
    static int descriptor(const SerialPort& port) { return port.fd; }
    // The device is locked and made exclusive right after open(2), before
    // anything is printed or the line is configured: a device that another
    // program holds is given up untouched (errno EBUSY).
    using Claim = bool (*)(int fd, const std::string& path, padlinkmessages::HeldMessages& messages);
    static bool reopen(SerialPort& port, const std::string& path, Claim claim, bool reportFailure, bool announce,
                       padlinkmessages::HeldMessages& messages)
    {
        // The link's line receives (CREAD) and ignores the modem lines
        // (CLOCAL) whatever an earlier program left there.
        const SerialPort::OpenSteps steps{reportFailure, announce, claim, &messages, CREAD | CLOCAL};
        port.opened = port.openNode(path, m_serialOpenOptions, steps);
        return port.opened;
    }
};

namespace padlinkdriver {

namespace {

// Asks the driver to hand over received bytes at once. On FTDI adapters the
// kernel then sets the adapter's latency timer to 1 ms instead of 16 ms.
// Devices without the setting (pseudo-terminals, most UARTs) refuse; fine.
void askForLowLatency(const SerialPort& port)
{
    const int fd = SerialPortAccess::descriptor(port);
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    info.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &info);
}

// Says once per outage who keeps the device: one line, with the holders this
// user can see. Called without portStateMutex.
void reportBusy(const std::string& device, const padlinkclaim::HolderLook& look)
{
    const std::string holders = padlinkclaim::describeHolders(look);
    std::lock_guard<std::mutex> lock(portStateMutex);
    const std::string held = padlinkmessages::printablePath(device) + " is held by " +
                             (holders.empty() ? "another program (one this user cannot see)" : holders) +
                             "; the link opens it once it is free";
    LinkEvent event;
    event.path = device;
    event.detail = held;
    event.error = EBUSY;
    event.reason = LinkWaitReason::held;
    event.holders = holders;
    addWaitingEvent(WaitReason::held, std::move(event), "padLink: " + held + "\n");
}

// A look through /proc on the reader ends early when the link is stopped, so
// that a stop never waits for it.
bool readerGoesOn()
{
    return m_loop.load();
}

bool lookToTheEnd()
{
    return true;
}

} // namespace

std::string currentSerialName()
{
    std::lock_guard<std::mutex> lock(serialNameMutex);
    return m_serialName;
}

NamedDevice currentNamedDevice()
{
    // setSerialName stores a name and starts its generation under this lock.
    std::lock_guard<std::mutex> lock(serialNameMutex);
    return NamedDevice{m_serialName, ownDeviceGeneration()};
}

// The link's port when it is open; otherwise null, with errno set to ENODEV
// so that a host's -1 carries a reason. Called with portStateMutex held.
SerialPort* openPort()
{
    SerialPort* port = m_ttyPortPtr.get();
    if (port != nullptr && port->isOpen())
        return port;
    errno = ENODEV;
    return nullptr;
}

bool portIsOpen()
{
    std::lock_guard<std::mutex> lock(portStateMutex);
    return openPort() != nullptr;
}

int readPort(void* buffer, int capacity)
{
    std::lock_guard<std::mutex> lock(portStateMutex);
    SerialPort* port = openPort();
    if (port == nullptr)
        return -1;
    const int count = port->read(buffer, capacity);
    if (count > 0)
        ownDeviceSeen();
    return count;
}

// Prints the messages added so far. Called without portStateMutex.
// Then hands their events to the host, unless this thread prints a batch
// already (a host's stream buffer sending through the link): the callback
// never runs under printingMutex, which the reader may be waiting for.
void printHeldMessages()
{
    static thread_local int printingDepth = 0;
    {
        std::lock_guard<std::recursive_mutex> printing(printingMutex);
        ++printingDepth;
        padlinkmessages::HeldMessages batch;
        {
            std::lock_guard<std::mutex> lock(portStateMutex);
            batch = std::exchange(heldMessages, {});
        }
        batch.print(!carriedWarningsOnlyInEvents());
        queueLinkEvents(batch.takeEvents());
        --printingDepth;
    }
    if (printingDepth == 0)
        deliverLinkEvents();
}

namespace {

// The host's name at the last try: a name newly set is a new device.
std::string namedAtLastTry; // guarded by portStateMutex

// The open under way (guarded by portStateMutex): what the host had named
// when its node was chosen, and why the node opened was refused.
struct OpenUnderWay {
    unsigned long generation = 0;
    Notice refusal;
    padlinkclaim::ClaimKnowledge known;
};
OpenUnderWay openUnderWay;

// The claim step of the link's opens, right after open(2): the node chosen
// may have been given to another device since it was looked at, or the host
// may have named a new device meanwhile. Either way the descriptor is given
// up before the line is configured or anything is sent.
bool claimOwnDevice(int fd, const std::string& path, padlinkmessages::HeldMessages& messages)
{
    openUnderWay.refusal = whyNotOwnDevice(fd, path, openUnderWay.generation);
    if (!openUnderWay.refusal.empty()) {
        errno = ENXIO;
        return false;
    }
    return padlinkclaim::claimPort(fd, path, openUnderWay.known, messages);
}

// Adds what an open of the link's device on another name than the host's,
// or no open at all, has to say: the opened event, when there is one (a
// quiet outage announces none), carries the return. Called with
// portStateMutex held.
void reportWhereTheDeviceIs(const NodeChoice& choice, const std::string& name, bool opened)
{
    if (opened && choice.elsewhere) {
        const std::string cameBack = "the link's device (" + choice.device + ") came back as " +
                                     padlinkmessages::printablePath(choice.path) + " instead of " +
                                     padlinkmessages::printablePath(name) + "; the link opened it there";
        LinkEvent* event = heldMessages.lastEvent(LinkEventKind::opened);
        if (event == nullptr) {
            heldMessages.toError("padLink: " + cameBack + "\n");
            return;
        }
        event->detail = cameBack;
        event->device = choice.device;
        event->insteadOf = name;
        heldMessages.warningOf(*event, "padLink: " + cameBack + "\n");
    }
    if (!opened && !choice.notice.empty())
        addWaitingEventFor(choice.notice);
}

// One try to open the closed port on `path`, under portStateMutex. A try
// whose claim needs to know who holds the device first (`lookWanted`) leaves
// no trace: the caller looks without the lock and tries again.
struct TryOutcome {
    bool done = false;       // nothing to try: the port is open, or the host renamed
    bool lookWanted = false;
    bool busy = false;       // refused as held by another program, not named yet
};

TryOutcome tryToOpen(bool byHost, const std::string& name, NodeChoice& choice, bool present, const std::string& path,
                     padlinkclaim::HolderLook& holders, bool lastTry)
{
    TryOutcome outcome;
    std::lock_guard<std::mutex> lock(portStateMutex);
    SerialPort* port = m_ttyPortPtr.get();
    if (port == nullptr || port->isOpen() || (!byHost && name != currentSerialName())) {
        // The host named a new device meanwhile: the next pass opens that one.
        outcome.done = true;
        return outcome;
    }
    if (byHost || name != namedAtLastTry)
        outage = Outage{};
    namedAtLastTry = name;
    const bool reportFailure = !outage.failureReported;
    bool opened = false;
    padlinkmessages::HeldMessages messages;
    int openError = ENOENT;
    if (present) {
        openUnderWay = OpenUnderWay{choice.generation, Notice{}, {}};
        openUnderWay.known.holders = &holders;
        opened = SerialPortAccess::reopen(*port, path, claimOwnDevice, reportFailure, !outage.quiet, messages);
        openError = errno;
        outcome.busy = !opened && errno == EBUSY && !outage.busyReported;
        if (!opened && openUnderWay.known.lookWanted && !lastTry) {
            outcome.lookWanted = true; // the port was closed untouched: nothing happened
            return outcome;
        }
        if (!openUnderWay.refusal.empty())
            choice.notice = openUnderWay.refusal;
    } else if (byHost && reportFailure) {
        messages.toOutput("open port is failed, address: " + padlinkmessages::printablePath(name) + "\n");
    }
    heldMessages.takeFrom(messages);
    reportWhereTheDeviceIs(choice, name, opened);
    if (!opened && openError != EBUSY && choice.notice.empty())
        addWaitingEventForOpen(present ? path : name, present, openError);
    portDeviceName = path;
    outage.holders = opened ? padlinkclaim::HolderLook{} : holders;
    outage.holdersDecide = !opened && (openUnderWay.known.lookUsed || openUnderWay.known.lookWanted);
    if (opened) {
        recordOwnDevice(SerialPortAccess::descriptor(*port), path, choice.generation);
        askForLowLatency(*port);
        if (!byHost) {
            outage.onProbation = true;
            outage.probationEnds = std::chrono::steady_clock::now() + kProbation;
        }
    } else {
        outage.failureReported = outage.failureReported || (reportFailure && (present || byHost));
        outage.nextRetry = std::chrono::steady_clock::now() + outage.retryWait;
        // A start names the holders on the reader's first pass, at once,
        // so that a look through /proc never holds up the host's thread.
        if (outcome.busy && byHost)
            outage.nextRetry = std::chrono::steady_clock::now();
        outage.busyReported = outage.busyReported || (outcome.busy && !byHost);
    }
    return outcome;
}

} // namespace

// Opens the closed port: on the current device name, or, once the link has
// had its device, wherever that device stands now (whereIsOwnDevice). A start
// by the host, and a device newly named, begin afresh: the outcome is
// printed as SerialPort::open does. The reader's further tries print a
// failure once per outage, and a success unless the outage has gone quiet
// (see Outage); they try only a node that exists. A device that another
// program holds counts as a failure, and its holders are named, once, by the
// reader. Who holds a device is looked up without portStateMutex, once per
// outage (Outage::holders).
void openClosedPort(bool byHost)
{
    const NamedDevice named = currentNamedDevice(); // the name and its generation, read together
    const std::string& name = named.name;
    bool afresh = byHost;
    padlinkclaim::HolderLook holders;
    bool holdersDecide = false;
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        afresh = afresh || name != namedAtLastTry;
        if (!afresh) {
            holders = outage.holders;
            holdersDecide = outage.holdersDecide;
        }
    }
    // Holders that decided the last claim may have let go since: now and
    // then, only their own descriptors are read again.
    if (holdersDecide && holders.made && std::chrono::steady_clock::now() - holders.checked >= kHoldersRecheck)
        padlinkclaim::keepHoldersStillHolding(holders);
    NodeChoice choice = whereIsOwnDevice(name, afresh, named.generation);
    struct stat node{};
    const bool present = !choice.path.empty() && (byHost || stat(choice.path.c_str(), &node) == 0);
    const std::string path = present ? choice.path : name;
    bool (*const keepLooking)() = byHost ? lookToTheEnd : readerGoesOn;
    TryOutcome outcome = tryToOpen(byHost, name, choice, present, path, holders, false);
    if (outcome.lookWanted) {
        holders = padlinkclaim::lookUpHolders(path, keepLooking);
        outcome = tryToOpen(byHost, name, choice, present, path, holders, true);
    }
    if (outcome.busy && !byHost) {
        if (!padlinkclaim::madeFor(holders, path))
            holders = padlinkclaim::lookUpHolders(path, keepLooking);
        if (holders.made) {
            reportBusy(path, holders);
            std::lock_guard<std::mutex> lock(portStateMutex);
            outage.holders = holders;
        }
    }
    printHeldMessages();
}

// A start after a stop: a port lost meanwhile (nothing watched it) is closed
// and its device looked for wherever it came back; a closed port is opened.
void openPortAtStart()
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        SerialPort* port = openPort();
        if (port != nullptr && hungUp(*port))
            closeLostPort(*port, "hung up");
    }
    printHeldMessages();
    openClosedPort(true);
}

void createPort()
{
    m_serialOpenOptions.openOnConstruct = true;
    m_serialOpenOptions.speed = SerialPort::Baud1000000;
    m_serialOpenOptions.charSize = SerialPort::CharSize8;
    m_serialOpenOptions.stopBitMode = SerialPort::OneStopBit;
    m_serialOpenOptions.parity = SerialPort::ParityNone;
    m_serialOpenOptions.softFlowOutput = false;
    m_serialOpenOptions.softFlowInput = false;
    m_serialOpenOptions.restartOnAnyChar = false;
    // Created closed and then opened the link's way, so that a device another
    // program holds is neither announced nor reconfigured.
    SerialPort::OpenOptions deferred = m_serialOpenOptions;
    deferred.openOnConstruct = false;
    auto port = std::make_shared<SerialPort>(currentSerialName(), deferred);
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        m_ttyPortPtr = std::move(port);
    }
    openClosedPort(true);
}

// Read and write errors that mean the device is gone (EIO also for a
// pseudo-terminal whose peer closed, and for an unplugged adapter's writes).
bool signalsLoss(int error)
{
    return error == EIO || error == ENODEV || error == ENXIO;
}

// An unplugged adapter's descriptor is hung up and reads 0, as an idle line
// does; only poll tells them apart.
bool hungUp(const SerialPort& port)
{
    pollfd line{SerialPortAccess::descriptor(port), 0, 0};
    return poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR)) != 0;
}

bool portHungUp()
{
    std::lock_guard<std::mutex> lock(portStateMutex);
    SerialPort* port = openPort();
    if (port == nullptr)
        return false;
    if (hungUp(*port))
        return true;
    ownDeviceSeen();
    return false;
}

// Ends the probation of a reopened port once its time is over, on a pass
// that found the port usable: the outage is over, announced if it had gone
// quiet. A reader that stalled past the time (a slow callback) has not seen
// the port serve, so a loss it then finds continues the outage. Called with
// portStateMutex held.
void endServedProbation()
{
    if (!outage.onProbation || std::chrono::steady_clock::now() < outage.probationEnds)
        return;
    if (outage.quiet) {
        heldMessages.toOutput("open port ok\n");
        heldMessages.event(LinkEventKind::opened, portDeviceName, "open port ok");
    }
    outage = Outage{};
}

// Closes a lost port so that the kernel frees the device (a returning adapter
// then gets its old name). The exclusive mode is cleared first: a terminal
// that outlives the descriptor (a UART, a pseudo-terminal) would keep it and
// refuse the next open. Adds the line that reports the loss, unless the loss
// continues an outage (a reopened port failing on probation).
// Called with portStateMutex held.
void closeLostPort(SerialPort& port, const std::string& reason, int error)
{
    padlinkclaim::releaseExclusiveMode(SerialPortAccess::descriptor(port));
    port.close();
    // A stopped link has no reader to serve the probation: its time decides,
    // so that a send finding a loss long after the reopen reports it.
    if (!m_loop.load())
        endServedProbation();
    const bool continuesOutage = outage.onProbation;
    // The outage's first reopen was announced (an opened event): its loss is
    // an event too, though no line, so that a host's idea of the port holds.
    if (continuesOutage && !outage.quiet)
        heldMessages.event(LinkEventKind::lost, portDeviceName,
                           "lost " + padlinkmessages::printablePath(portDeviceName) + " (" + reason +
                               ") again right after its reopen; the link tries it less often now",
                           error);
    if (continuesOutage) {
        outage.onProbation = false;
        outage.quiet = true;
        outage.retryWait = std::min(outage.retryWait * 2, kLongestRetryInterval);
    } else {
        outage = Outage{};
    }
    outage.nextRetry = std::chrono::steady_clock::now() + outage.retryWait;
    if (!continuesOutage) {
        const std::string loss = "lost " + padlinkmessages::printablePath(portDeviceName) + " (" + reason +
                                 "); the link reopens it when it returns";
        LinkEvent event;
        event.kind = LinkEventKind::lost;
        event.path = portDeviceName;
        event.detail = loss;
        event.error = error;
        heldMessages.eventWithWarning(std::move(event), "padLink: " + loss + "\n");
    }
}

void noticeLoss(const std::string& reason, int error)
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        SerialPort* port = openPort();
        if (port == nullptr)
            return;
        closeLostPort(*port, reason, error);
    }
    printHeldMessages();
}

void releaseClaimOfOpenPort()
{
    // The claim ends now: a terminal that outlives this process (a
    // pseudo-terminal whose far side stays open) would otherwise keep
    // refusing every other program, and the lock would keep the library,
    // loaded again in this process, from ever opening the device.
    std::lock_guard<std::mutex> lock(portStateMutex);
    if (SerialPort* port = openPort())
        padlinkclaim::releaseClaim(SerialPortAccess::descriptor(*port));
}

} // namespace padlinkdriver
