#include "padLink/padLinkDriver.h"
#include "speedTable.h"

#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cxxabi.h>

#include <chrono>
#include <cerrno>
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
// The same object under the name a plain C++ declaration of it would carry.
extern std::string m_serialNameTagged asm("_Z12m_serialNameB5cxx11")
    __attribute__((alias("m_serialName"), visibility("default")));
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

// Guards the reader's decision to exit against a start that sets the run flag
// again, and records that the reader left its loop (after a stop issued from
// inside the callback, the thread is reaped by the next start or stop).
std::mutex lifecycleMutex;
bool readerFinished = false;

thread_local bool onReaderThread = false;

// The reader's copy of the registered callback, refreshed when the slot changes.
struct CallbackCache {
    RecvDataHandler handler;
    unsigned generation = ~0u;
};

// Guards the port's descriptor and open state: sends and reads use the port
// under it, and the reader closes a lost port and reopens it under it, so a
// send can never reach another file that reuses a closed descriptor number.
std::mutex portStateMutex;
// Whether the current outage already printed a failed open; later retries
// stay quiet until the port opens again.
bool outageReported = false;
// The path the port was last opened on, for messages.
std::string portDeviceName;

// Guards m_serialName: the host may rename the device while the reader waits.
std::mutex serialNameMutex;

// While the port is away the reader looks for its node this often.
constexpr auto kRetryInterval = std::chrono::milliseconds(100);
// An idle line reads 0 bytes just as a hung-up one does, so the reader asks
// the descriptor for a hang-up only once per this many empty passes.
constexpr int kEmptyPassesPerHangupCheck = 32;

} // namespace

// Reaches the parts of the port that only the link needs: its descriptor, and
// opening it again (maybe on a new path) with failures reported on request.
struct SerialPortAccess {
    static int descriptor(const SerialPort& port) { return port.fd; }
    static bool reopen(SerialPort& port, const std::string& path, bool reportFailure)
    {
        port.opened = port.openNode(path, port.options, reportFailure);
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

// After an attempt to open that printed its failure, if any. Called with
// portStateMutex held.
void noteOpenOutcome(const SerialPort& port, bool failureReported)
{
    outageReported = port.isOpen() ? false : (outageReported || failureReported);
    if (port.isOpen())
        askForLowLatency(port);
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
    const std::string name = currentSerialName();
    auto port = std::make_shared<SerialPort>(name, m_serialOpenOptions);
    std::lock_guard<std::mutex> lock(portStateMutex);
    m_ttyPortPtr = std::move(port);
    portDeviceName = name;
    noteOpenOutcome(*m_ttyPortPtr, true);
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

// Opens a closed port again on the current device name. A failure is
// printed once per outage, or always when the host asked (`byHost`).
void reopenPort(bool byHost)
{
    const std::string name = currentSerialName();
    std::lock_guard<std::mutex> lock(portStateMutex);
    SerialPort* port = m_ttyPortPtr.get();
    if (port == nullptr || port->isOpen())
        return;
    const bool report = byHost || !outageReported;
    SerialPortAccess::reopen(*port, name, report);
    portDeviceName = name;
    noteOpenOutcome(*port, report);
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

// What the reader keeps between passes to notice a lost device and its return.
struct LineWatch {
    int emptyPasses = 0;
    std::chrono::steady_clock::time_point nextRetry{};
};

// Read errors that mean the device is gone (EIO also for a pseudo-terminal
// whose peer closed).
bool signalsLoss(int readError)
{
    return readError == EIO || readError == ENODEV || readError == ENXIO;
}

// An unplugged adapter's descriptor is hung up and reads 0, as an idle line
// does; only poll tells them apart.
bool portHungUp()
{
    std::lock_guard<std::mutex> lock(portStateMutex);
    SerialPort* port = openPort();
    if (port == nullptr)
        return false;
    pollfd line{SerialPortAccess::descriptor(*port), 0, 0};
    return poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR)) != 0;
}

// Closes a lost port so that the kernel frees the device (a returning
// adapter then gets its old name) and says so once.
void closeLostPort(const std::string& reason, LineWatch& watch)
{
    std::string device;
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        SerialPort* port = openPort();
        if (port == nullptr)
            return;
        port->close();
        outageReported = false;
        device = portDeviceName;
    }
    watch.nextRetry = std::chrono::steady_clock::now() + kRetryInterval;
    std::cerr << "padLink: lost " + device + " (" + reason + "); the link reopens it when it returns\n" << std::flush;
}

// While the port is closed: looks for the device node a few times a second
// and reopens it once it exists.
void awaitDevice(LineWatch& watch)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < watch.nextRetry)
        return;
    watch.nextRetry = now + kRetryInterval;
    struct stat node{};
    if (stat(currentSerialName().c_str(), &node) == 0)
        reopenPort(false);
}

// Looks after the line on a pass that delivered nothing.
void watchLine(int readResult, int readError, LineWatch& watch)
{
    if (!portIsOpen()) {
        awaitDevice(watch);
        return;
    }
    if (readResult < 0 && signalsLoss(readError)) {
        closeLostPort(std::strerror(readError), watch);
        return;
    }
    if (++watch.emptyPasses % kEmptyPassesPerHangupCheck == 0 && portHungUp())
        closeLostPort("hung up", watch);
}

// Stops and joins a reader still running when the library is unloaded or the
// process ends, before the state it reads is destroyed. Defined after all
// other module state, so it is destroyed first.
struct ReaderShutdown {
    ~ReaderShutdown() { stopPadLink(); }
} readerShutdown;

} // namespace

void startPadLink()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (m_serialReadThread != nullptr && readerFinished)
        joinAndFree(std::exchange(m_serialReadThread, nullptr));
    if (!m_ttyPortPtr)
        createPort();
    else if (m_serialReadThread == nullptr)
        reopenPort(true); // a stopped link whose port was lost or never opened
    m_loop.store(true);
    if (m_serialReadThread == nullptr)
        launchReader();
}

void stopPadLink()
{
    std::thread* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        m_loop.store(false);
        if (onReaderThread)
            return; // cannot wait for itself: the reader ends after this pass
        reader = std::exchange(m_serialReadThread, nullptr);
    }
    joinAndFree(reader);
}

void setSerialName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(serialNameMutex);
    m_serialName = name;
}

int sendData(const void* data, int length)
{
    if (!portIsOpen())
        return -1;
    std::cout << "send data\n" << std::flush;
    // Checked again: the reader may have closed a lost port meanwhile.
    std::lock_guard<std::mutex> lock(portStateMutex);
    SerialPort* port = openPort();
    return port == nullptr ? -1 : port->write(data, length);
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
    LineWatch watch;
    char buffer[kReadChunkBytes];
    while (keepReading()) {
        std::memset(buffer, 0, sizeof buffer);
        const int count = readData(buffer, kReadChunkBytes);
        if (count > 0)
            deliver(buffer, count, cache);
        else
            watchLine(count, errno, watch);
        std::this_thread::sleep_for(kPollPause);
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
