#include "padLink/padLinkDriver.h"
#include "openSteps.h"
#include "portClaim.h"
#include "speedTable.h"

#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

// Module-level state, in the order the library constructs it at load and
// destroys it (in reverse) at unload.
std::shared_ptr<SerialPort> m_ttyPortPtr;
SerialPort::OpenOptions m_serialOpenOptions;
std::string m_serialName = "/dev/ttyUSB0";
// The same object under the name a plain C++ declaration of it carries (the
// string type's tag is part of it). Weak, so that both names stay one object
// in a host built as a position-independent executable without -fPIC: such a
// host holds a copy of the object it names (a copy relocation), and when that
// name is a weak alias the static linker defines the strong name at the copy
// too, and the other way round, so the library's own references follow.
// Copied under a strong alias, the host's copy would be a second object.
extern std::string m_serialNameTagged asm("_Z12m_serialNameB5cxx11")
    __attribute__((weak, alias("m_serialName"), visibility("default")));
std::thread* m_serialReadThread = nullptr;
RecvDataHandler m_recvDataCallback;
std::atomic<bool> m_loop{false};

std::map<int, SerialPort::BaudRate> baudRateMap = [] {
    std::map<int, SerialPort::BaudRate> table;
    for (const padlinkspeeds::LineSpeed& entry : padlinkspeeds::kLineSpeeds)
        table.emplace(static_cast<int>(entry.rate), entry.speed);
    return table;
}();

namespace {

constexpr int kReadChunkBytes = 1024;
constexpr auto kPollPause = std::chrono::milliseconds(1);

// Guards the callback slot against the reader. Recursive so that a callback
// may register or unregister from the reader thread; the reader calls its own
// copy, so replacing the slot never destroys the callable that is running.
std::recursive_mutex callbackSlotMutex;
unsigned callbackGeneration = 0; // bumped on every change of the slot

// Guards the reader thread's lifecycle. `readerFinished`: the reader left its
// loop (after a stop issued from inside the callback, the thread is reaped by
// the next start or stop); taken under the lock, so that a start setting the
// run flag again either keeps the reader going or finds it finished.
// `readerBeingJoined`: a stop waits for the reader; the thread stays
// registered until it is joined, and a start on another thread waits for the
// join instead of running a second reader beside the old one.
std::mutex lifecycleMutex;
std::condition_variable readerJoined;
bool readerFinished = false;
bool readerBeingJoined = false;

thread_local bool onReaderThread = false;

// The reader's copy of the registered callback, refreshed when the slot changes.
struct CallbackCache {
    RecvDataHandler handler;
    unsigned generation = ~0u;
};

// Guards the port's descriptor and open state: sends and reads use the port
// under it, and the link closes a lost port and reopens it under it, so a
// send can never reach another file that reuses a closed descriptor number.
std::mutex portStateMutex;
// The path the port was last opened on, for messages.
std::string portDeviceName;

// What the link says about its port, in the order of the changes it reports.
// Added under portStateMutex and printed by printHeldMessages once that lock
// is released: a host whose output is a full pipe (its log reader stalled)
// then blocks only the thread that prints, never the port.
padlinkmessages::HeldMessages heldMessages;
// Held while a batch is printed, so that batches leave in the order they were
// added. Taken before portStateMutex, never while holding it.
std::mutex printingMutex;

// Guards m_serialName: the host may rename the device while the reader waits.
std::mutex serialNameMutex;

// While the port is away the reader tries its node this often...
constexpr std::chrono::milliseconds kRetryInterval{100};
// ...and, when reopened ports keep failing at once, at most this seldom.
constexpr std::chrono::milliseconds kLongestRetryInterval{3200};
// A port the reader reopened is on probation this long.
constexpr std::chrono::milliseconds kProbation{500};
// An idle line reads 0 bytes just as a hung-up one does, so the reader asks
// the descriptor for a hang-up only once per this many empty passes.
constexpr int kEmptyPassesPerHangupCheck = 32;

// The time from a loss, or from an open that failed, until the device is back
// for good: an outage. Each kind of message is printed once per outage.
// Guarded by portStateMutex.
struct Outage {
    bool failureReported = false; // "open port is failed, address: ..."
    bool busyReported = false;    // the holders of a busy device
    // The outage's first reopen is announced ("open port ok") at once, so
    // that a host learns its device is back before the device's bytes reach
    // it. A port the reader reopened is on probation. Lost again before the
    // probation ends, it continues this outage quietly: no message for the
    // loss nor for later reopens, and twice the wait before each next try (a
    // UART slot without a chip opens fine and fails every read). A reopened
    // port usable to the end of its probation ends the outage, announced
    // then if the outage had gone quiet.
    bool quiet = false;
    bool onProbation = false;
    std::chrono::steady_clock::time_point probationEnds{};
    std::chrono::milliseconds retryWait = kRetryInterval;
    std::chrono::steady_clock::time_point nextRetry{};
};
Outage outage;

// Wakes the reader from its rest while the port is away: a stop ends the rest
// at once, and a device newly named is tried without waiting.
std::mutex restMutex;
std::condition_variable restEnded;
bool wakeRequested = false; // guarded by restMutex

} // namespace

// Reaches the parts of the port that only the link needs: its descriptor, and
// opening it again (maybe on a new path), claimed for the link.
struct SerialPortAccess {
    static int descriptor(const SerialPort& port) { return port.fd; }
    // The device is locked and made exclusive right after open(2), before
    // anything is printed or the line is configured: a device that another
    // program holds is given up untouched (errno EBUSY).
    static bool reopen(SerialPort& port, const std::string& path, bool reportFailure, bool announce,
                       padlinkmessages::HeldMessages& messages)
    {
        const SerialPort::OpenSteps steps{reportFailure, announce, padlinkclaim::claimPort, &messages};
        port.opened = port.openNode(path, m_serialOpenOptions, steps);
        return port.opened;
    }
};

namespace {

std::string currentSerialName()
{
    std::lock_guard<std::mutex> lock(serialNameMutex);
    return m_serialName;
}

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

// Prints the messages added so far. Called without portStateMutex.
void printHeldMessages()
{
    std::lock_guard<std::mutex> printing(printingMutex);
    padlinkmessages::HeldMessages batch;
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        batch = std::exchange(heldMessages, {});
    }
    batch.print();
}

// Says once per outage who keeps the device: one line, with the holders this
// user can see. The holders are looked up without portStateMutex.
void reportBusy(const std::string& device)
{
    const std::string holders = padlinkclaim::describeHolders(device);
    std::lock_guard<std::mutex> lock(portStateMutex);
    heldMessages.toError("padLink: " + device + " is held by " +
                         (holders.empty() ? "another program (one this user cannot see)" : holders) +
                         "; the link opens it once it is free\n");
}

// Opens the closed port on the current device name. A start by the host,
// and a device newly named, begin afresh: the outcome is printed as
// SerialPort::open does. The reader's further tries print a failure once
// per outage, and a success unless the outage has gone quiet (see Outage).
// A device that another program holds counts as a failure, and its holders
// are named.
void openClosedPort(bool byHost)
{
    const std::string name = currentSerialName();
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        SerialPort* port = m_ttyPortPtr.get();
        if (port == nullptr || port->isOpen())
            return; // nothing added, nothing to print
        if (byHost || name != portDeviceName)
            outage = Outage{};
        const bool reportFailure = !outage.failureReported;
        const bool opened = SerialPortAccess::reopen(*port, name, reportFailure, !outage.quiet, heldMessages);
        busy = !opened && errno == EBUSY && !outage.busyReported;
        portDeviceName = name;
        if (opened) {
            askForLowLatency(*port);
            if (!byHost) {
                outage.onProbation = true;
                outage.probationEnds = std::chrono::steady_clock::now() + kProbation;
            }
        } else {
            outage.failureReported = outage.failureReported || reportFailure;
            outage.busyReported = outage.busyReported || busy;
            outage.nextRetry = std::chrono::steady_clock::now() + outage.retryWait;
        }
    }
    if (busy)
        reportBusy(name);
    printHeldMessages();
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

void joinAndFree(std::thread* reader)
{
    if (reader == nullptr)
        return;
    reader->join();
    delete reader;
}

// The name people and tools see in `ps -L` and `top -H`.
constexpr const char* kReaderThreadName = "padLink-reader";

void launchReader()
{
    readerFinished = false;
    m_serialReadThread = new std::thread(readSerialDataLoop);
    pthread_setname_np(m_serialReadThread->native_handle(), kReaderThreadName);
}

// True while the reader should run another pass.
bool keepReading()
{
    if (m_loop.load())
        return true;
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (m_loop.load())
        return true;
    readerFinished = true;
    return false;
}

void deliver(const char* data, int count, CallbackCache& cache)
{
    std::lock_guard<std::recursive_mutex> lock(callbackSlotMutex);
    if (cache.generation != callbackGeneration) {
        cache.handler = m_recvDataCallback;
        cache.generation = callbackGeneration;
    }
    if (!cache.handler)
        return;
    try {
        cache.handler(data, count);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        std::cerr << std::string("padLink: receive callback threw (") + error.what() + "); chunk dropped\n";
    } catch (...) {
        std::cerr << "padLink: receive callback threw; chunk dropped\n";
    }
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
    return port != nullptr && hungUp(*port);
}

// Ends the probation of a reopened port once its time is over, by the clock,
// also when the reader had no pass meanwhile: the outage is over, announced
// if it had gone quiet. Called with portStateMutex held.
void endServedProbation()
{
    if (!outage.onProbation || std::chrono::steady_clock::now() < outage.probationEnds)
        return;
    if (outage.quiet)
        heldMessages.toOutput("open port ok\n");
    outage = Outage{};
}

// Closes a lost port so that the kernel frees the device (a returning adapter
// then gets its old name). The exclusive mode is cleared first: a terminal
// that outlives the descriptor (a UART, a pseudo-terminal) would keep it and
// refuse the next open. Adds the line that reports the loss, unless the loss
// continues an outage (a reopened port failing on probation).
// Called with portStateMutex held.
void closeLostPort(SerialPort& port, const std::string& reason)
{
    padlinkclaim::releaseExclusiveMode(SerialPortAccess::descriptor(port));
    port.close();
    endServedProbation();
    const bool continuesOutage = outage.onProbation;
    if (continuesOutage) {
        outage.onProbation = false;
        outage.quiet = true;
        outage.retryWait = std::min(outage.retryWait * 2, kLongestRetryInterval);
    } else {
        outage = Outage{};
    }
    outage.nextRetry = std::chrono::steady_clock::now() + outage.retryWait;
    if (!continuesOutage)
        heldMessages.toError("padLink: lost " + portDeviceName + " (" + reason +
                             "); the link reopens it when it returns\n");
}

void noticeLoss(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        SerialPort* port = openPort();
        if (port == nullptr)
            return;
        closeLostPort(*port, reason);
    }
    printHeldMessages();
}

// While the port is closed: tries the device again once the wait is over,
// if its node exists.
void awaitDevice()
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        const auto now = std::chrono::steady_clock::now();
        if (now < outage.nextRetry)
            return;
        outage.nextRetry = now + outage.retryWait;
    }
    struct stat node{};
    if (stat(currentSerialName().c_str(), &node) == 0)
        openClosedPort(false);
}

// Looks after the line on a pass that delivered nothing.
void watchLine(int readResult, int readError, int& emptyPasses)
{
    if (!portIsOpen()) {
        awaitDevice();
        return;
    }
    if (readResult < 0 && signalsLoss(readError)) {
        noticeLoss(std::strerror(readError));
        return;
    }
    if (++emptyPasses % kEmptyPassesPerHangupCheck == 0 && portHungUp())
        noticeLoss("hung up");
}

// A port on probation is checked for a hang-up on every pass. Usable to the
// end of its probation, it ends the outage, announced if the outage was quiet.
void watchProbation()
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        SerialPort* port = outage.onProbation ? openPort() : nullptr;
        if (port == nullptr)
            return;
        if (hungUp(*port))
            closeLostPort(*port, "hung up");
        else
            endServedProbation();
    }
    printHeldMessages();
}

void wakeReader()
{
    {
        std::lock_guard<std::mutex> lock(restMutex);
        wakeRequested = true;
    }
    restEnded.notify_all();
}

// Sleeps until `until` unless wakeReader is called first (also before the
// rest began: the request is kept until a rest takes it).
void restUntil(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(restMutex);
    restEnded.wait_until(lock, until, [] { return wakeRequested; });
    wakeRequested = false;
}

// After every pass: the 1 ms pause while the port is open, so that bytes keep
// their cadence; while it is away, a rest until the next look for the device
// (woken by a stop), instead of a thousand idle passes a second.
void pauseAfterPass()
{
    bool portOpen = false;
    std::chrono::steady_clock::time_point nextLook;
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        portOpen = openPort() != nullptr;
        nextLook = outage.nextRetry;
    }
    if (portOpen)
        std::this_thread::sleep_for(kPollPause);
    else
        restUntil(nextLook);
}

// A link waiting for its device tries the next one at once: a device newly
// named is a new device, not a further try of the outage's.
void lookForTheDeviceNow()
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        outage.nextRetry = {};
    }
    wakeReader();
}

// Stops and joins a reader still running when the library is unloaded or the
// process ends, before the state it reads is destroyed. Defined after all
// other module state, so it is destroyed first.
struct ReaderShutdown {
    ~ReaderShutdown()
    {
        stopPadLink();
        // The descriptor stays open until the process ends, but the claim
        // ends now: a terminal that outlives this process (a pseudo-terminal
        // whose far side stays open) would otherwise keep refusing every
        // other program, and the lock would keep the library, loaded again
        // in this process, from ever opening the device.
        std::lock_guard<std::mutex> lock(portStateMutex);
        if (SerialPort* port = openPort())
            padlinkclaim::releaseClaim(SerialPortAccess::descriptor(*port));
    }
} readerShutdown;

} // namespace

void startPadLink()
{
    std::unique_lock<std::mutex> lock(lifecycleMutex);
    if (readerBeingJoined) {
        if (onReaderThread)
            return; // a stop on another thread is waiting for this very thread
        readerJoined.wait(lock, [] { return !readerBeingJoined; });
    }
    if (m_serialReadThread != nullptr && readerFinished)
        joinAndFree(std::exchange(m_serialReadThread, nullptr));
    if (!m_ttyPortPtr)
        createPort();
    else if (m_serialReadThread == nullptr)
        openClosedPort(true); // a stopped link whose port was lost or never opened
    m_loop.store(true);
    if (m_serialReadThread == nullptr)
        launchReader();
}

void stopPadLink()
{
    std::unique_lock<std::mutex> lock(lifecycleMutex);
    m_loop.store(false);
    wakeReader(); // a reader resting while its device is away
    if (onReaderThread)
        return; // cannot wait for itself: the reader ends after this pass
    if (readerBeingJoined) { // another thread's stop: done when it is
        readerJoined.wait(lock, [] { return !readerBeingJoined; });
        return;
    }
    if (m_serialReadThread == nullptr)
        return;
    readerBeingJoined = true;
    std::thread* reader = m_serialReadThread;
    lock.unlock(); // the reader takes the lock to leave its loop
    reader->join();
    lock.lock();
    delete reader;
    m_serialReadThread = nullptr;
    readerBeingJoined = false;
    readerJoined.notify_all();
}

void setSerialName(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(serialNameMutex);
        m_serialName = name;
    }
    lookForTheDeviceNow();
}

int sendData(const void* data, int length)
{
    if (!portIsOpen())
        return -1;
    std::cout << "send data\n" << std::flush;
    {
        // Checked again: the reader may have closed a lost port meanwhile.
        std::lock_guard<std::mutex> lock(portStateMutex);
        SerialPort* port = openPort();
        if (port == nullptr)
            return -1;
        const int written = port->write(data, length);
        if (written >= 0 || !signalsLoss(errno))
            return written;
        // An unplugged adapter refuses writes at once, while the reader may
        // need many idle passes to see the hang-up: the send notices the loss.
        closeLostPort(*port, std::strerror(errno));
    }
    printHeldMessages();
    errno = ENODEV;
    return -1;
}

int registerRecDataCallback(const RecvDataHandler& handler)
{
    std::lock_guard<std::recursive_mutex> lock(callbackSlotMutex);
    m_recvDataCallback = handler;
    ++callbackGeneration;
    return 1;
}

int unrigsterRecDataCallback(int)
{
    std::lock_guard<std::recursive_mutex> lock(callbackSlotMutex);
    m_recvDataCallback = nullptr;
    ++callbackGeneration;
    return 1;
}

int readData(void* buffer, int capacity)
{
    std::lock_guard<std::mutex> lock(portStateMutex);
    SerialPort* port = openPort();
    return port == nullptr ? -1 : port->read(buffer, capacity);
}

void readSerialDataLoop()
{
    onReaderThread = true;
    // The default 50 us timer slack would stretch every 1 ms pause by ~5 %.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    CallbackCache cache;
    int emptyPasses = 0;
    char buffer[kReadChunkBytes];
    while (keepReading()) {
        std::memset(buffer, 0, sizeof buffer);
        const int count = readData(buffer, kReadChunkBytes);
        const int readError = errno;
        if (count > 0)
            deliver(buffer, count, cache);
        else
            watchLine(count, readError, emptyPasses);
        watchProbation();
        pauseAfterPass();
    }
    std::cout << "readSerialDataLoop exit" << std::flush;
}

int getDriverType()
{
    return 2;
}

uint8_t calculateCRC(char* data, int count)
{
    uint8_t check = 0x37;
    for (int i = 0; i + 1 < count; ++i) // not count - 1: that overflows for INT_MIN
        check ^= static_cast<uint8_t>(data[i]);
    return check;
}

void sendData2Ble(void*, int, void*, void*) {}
void scanBLE_devices(void*) {}
int connectBLE_device(void*, void*) { return 1; }
int disconnectBLE_device(void*, void*) { return 1; }
int startPadLinkWithFd(int, bool, void*) { return 0; }
int registerStateCallback(void*) { return -1; }
int unregisterStateCallback(int) { return 0; }
