// SPDX-License-Identifier: MIT
// The reader thread: a pass over the port every millisecond, chunks handed
// to the callback, and the watch over the line: a lost device is closed,
// awaited at rest and reopened when it returns (linkReader.h).
#include "linkReader.h"

#include "forkedChild.h"
#include "libraryOutput.h"
#include "linkEvents.h"
#include "linkPort.h"
#include "linkState.h"
#include "padLink/padLinkDriver.h"
#include "printablePath.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>

// The exit handler is registered for this library's own object (its
// __dso_handle), not through atexit: it then runs when the library is
// unloaded too, and is never called once the library's code is gone, also
// where atexit is taken over (sanitizer runtimes register it for the
// process as a whole).
extern "C" {
extern void* __dso_handle;
int __cxa_atexit(void (*handler)(void*), void* argument, void* dso);
}

namespace padlinkdriver {

namespace {

constexpr int kReadChunkBytes = 1024;
constexpr auto kPollPause = std::chrono::milliseconds(1);
// An idle line reads 0 bytes just as a hung-up one does, so the reader asks
// the descriptor for a hang-up only once per this many empty passes.
constexpr int kEmptyPassesPerHangupCheck = 32;

bool exitStopRegistered = false; // guarded by lifecycleMutex

void stopAtExitOrUnload(void*)
{
    endLinkEvents();
    stopPadLink();
}
thread_local bool loopRunning = false; // on this thread: readSerialDataLoop's own pass loop

// True while the reader should run another pass. A reader copied into a
// forked child (a fork from inside the callback) ends there, quietly.
bool keepReading()
{
    if (inForkedChild())
        return false;
    if (m_loop.load())
        return true;
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (m_loop.load())
        return true;
    readerFinished = true;
    return false;
}

// The registered callable, taken out of the slot for one call (called with
// callbackSlotMutex held). The call runs the slot's own callable, so the
// library never holds a second copy of it; a callback that registers or
// unregisters meanwhile finds the slot empty and fills or leaves it. After
// the call, also when the callback ends its thread, the callable goes back
// unless the slot was changed: then it is destroyed here, on the reader
// thread, as soon as its call has returned.
class BorrowedCallback {
public:
    BorrowedCallback() : generation_(callbackGeneration), handler_(std::move(m_recvDataCallback))
    {
        m_recvDataCallback = nullptr; // a moved-from function is only valid, not empty
    }
    ~BorrowedCallback()
    {
        if (callbackGeneration == generation_)
            m_recvDataCallback = std::move(handler_);
    }
    BorrowedCallback(const BorrowedCallback&) = delete;
    BorrowedCallback& operator=(const BorrowedCallback&) = delete;
    explicit operator bool() const { return static_cast<bool>(handler_); }
    void operator()(const char* data, int count) const { handler_(data, count); }

private:
    unsigned generation_;
    RecvDataHandler handler_;
};

void deliver(const char* data, int count)
{
    std::lock_guard<std::recursive_mutex> lock(callbackSlotMutex);
    BorrowedCallback callback;
    if (!callback)
        return;
    try {
        callback(data, count);
    } catch (const std::exception& error) {
        padlinkmessages::printWhole(LinkMessageLevel::error, std::cerr, "padLink: receive callback threw (" +
                                                   padlinkmessages::printablePath(error.what()) +
                                                   "); chunk dropped\n");
    } catch (...) {
        // The unwinding of a thread that ends (pthread_exit, cancellation) is
        // no C++ exception, so it has no exception_ptr: it must go on. (Caught
        // as abi::__forced_unwind&, it binds a reference to null.)
        if (!std::current_exception())
            throw;
        padlinkmessages::printWhole(LinkMessageLevel::error, std::cerr, "padLink: receive callback threw; chunk dropped\n");
    }
}

// While the port is closed: tries the device again once the wait is over.
void awaitDevice()
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        const auto now = std::chrono::steady_clock::now();
        if (now < outage.nextRetry)
            return;
        outage.nextRetry = now + outage.retryWait;
    }
    openClosedPort(false); // tries a node only where one stands
}

// Looks after the line on a pass that delivered nothing.
void watchLine(int readResult, int readError, int& emptyPasses)
{
    if (!portIsOpen()) {
        awaitDevice();
        return;
    }
    if (readResult < 0 && signalsLoss(readError)) {
        noticeLoss(std::strerror(readError), readError);
        return;
    }
    if (++emptyPasses < kEmptyPassesPerHangupCheck)
        return;
    emptyPasses = 0;
    if (portHungUp())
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

// Marks the reader finished when its thread ends without leaving the loop:
// a callback that ended the thread (pthread_exit, cancellation), which
// unwinds through here. The next start then reaps it and starts a new one.
class AbnormalEndWatch {
public:
    AbnormalEndWatch() = default;
    AbnormalEndWatch(const AbnormalEndWatch&) = delete;
    AbnormalEndWatch& operator=(const AbnormalEndWatch&) = delete;
    ~AbnormalEndWatch()
    {
        if (loopLeft_)
            return; // keepReading marked it, under the lock
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        readerFinished = true;
    }
    void loopLeft() { loopLeft_ = true; }

private:
    bool loopLeft_ = false;
};

} // namespace

// The name people and tools see in `ps -L` and `top -H`.
constexpr const char* kReaderThreadName = "padLink-reader";

void launchReader()
{
    readerFinished = false;
    m_serialReadThread = new std::thread([] {
        onReaderThread = true;
        readSerialDataLoop();
    });
    pthread_setname_np(m_serialReadThread->native_handle(), kReaderThreadName);
}

void stopReaderAtExit()
{
    if (!std::exchange(exitStopRegistered, true))
        __cxa_atexit(stopAtExitOrUnload, nullptr, &__dso_handle);
}

void joinAndFree(std::thread* reader)
{
    if (reader == nullptr)
        return;
    reader->join();
    delete reader;
}

void wakeReader()
{
    {
        std::lock_guard<std::mutex> lock(restMutex);
        wakeRequested = true;
    }
    restEnded.notify_all();
}

void lookForTheDeviceNow()
{
    {
        std::lock_guard<std::mutex> lock(portStateMutex);
        outage.nextRetry = {};
    }
    wakeReader();
}

} // namespace padlinkdriver

using namespace padlinkdriver;

void readSerialDataLoop()
{
    if (!onReaderThread || loopRunning) { // a host's thread, or a callback on the reader's
        padlinkmessages::printWhole(LinkMessageLevel::error, std::cerr,
                                    "padLink: readSerialDataLoop runs only as the link's reader thread, "
                                               "which startPadLink starts; this call returns at once\n");
        return;
    }
    // The default 50 us timer slack would stretch every 1 ms pause by ~5 %.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    loopRunning = true;
    AbnormalEndWatch endWatch;
    int emptyPasses = 0;
    char buffer[kReadChunkBytes];
    while (keepReading()) {
        std::memset(buffer, 0, sizeof buffer);
        const int count = readPort(buffer, kReadChunkBytes);
        const int readError = errno;
        if (count > 0)
            deliver(buffer, count);
        else
            watchLine(count, readError, emptyPasses);
        watchProbation();
        pauseAfterPass();
    }
    endWatch.loopLeft();
    if (inForkedChild())
        return;
    padlinkmessages::printWhole(std::cout, "readSerialDataLoop exit");
    if (linkEventsWanted()) {
        LinkEvent stopped;
        stopped.kind = LinkEventKind::stopped;
        stopped.detail = "the link stopped";
        queueLinkEvents({stopped});
        deliverLinkEvents();
    }
}

