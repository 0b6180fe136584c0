// SPDX-License-Identifier: MIT
// The reader thread: a pass over the port every millisecond, chunks handed
// to the callback, and the watch over the line: a lost device is closed,
// awaited at rest and reopened when it returns (linkReader.h).
#include "linkReader.h"

#include "linkPort.h"
#include "linkState.h"
#include "padLink/padLinkDriver.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>

namespace padlinkdriver {

namespace {

constexpr int kReadChunkBytes = 1024;
constexpr auto kPollPause = std::chrono::milliseconds(1);
// An idle line reads 0 bytes just as a hung-up one does, so the reader asks
// the descriptor for a hang-up only once per this many empty passes.
constexpr int kEmptyPassesPerHangupCheck = 32;

// The reader's copy of the registered callback, refreshed when the slot changes.
struct CallbackCache {
    RecvDataHandler handler;
    unsigned generation = ~0u;
};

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

} // namespace

// The name people and tools see in `ps -L` and `top -H`.
constexpr const char* kReaderThreadName = "padLink-reader";

void launchReader()
{
    readerFinished = false;
    m_serialReadThread = new std::thread(readSerialDataLoop);
    pthread_setname_np(m_serialReadThread->native_handle(), kReaderThreadName);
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
    onReaderThread = true;
    // The default 50 us timer slack would stretch every 1 ms pause by ~5 %.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    CallbackCache cache;
    int emptyPasses = 0;
    char buffer[kReadChunkBytes];
    while (keepReading()) {
        std::memset(buffer, 0, sizeof buffer);
        const int count = readPort(buffer, kReadChunkBytes);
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

