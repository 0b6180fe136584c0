// SPDX-License-Identifier: MIT
// The interface's entry points (padLink/padLinkDriver.h): the link's
// lifecycle, sending, the callback slot, one read, and the driver's identity,
// check byte and placeholders. The state they share is in linkState.cpp, the
// port's life in linkPort.cpp, the reader thread in linkReader.cpp.
#include "padLink/padLinkDriver.h"

#include "forkedChild.h"
#include "libraryOutput.h"
#include "linkEvents.h"
#include "linkPort.h"
#include "linkReader.h"
#include "linkState.h"
#include "ownDevice.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>

using namespace padlinkdriver;

void startPadLink()
{
    if (inForkedChild()) {
        reportLinkOfAnotherProcess();
        return;
    }
    const EventsHeldBack events; // delivered once the lifecycle's lock is released
    std::unique_lock<std::mutex> lock(lifecycleMutex);
    if (readerBeingJoined) {
        if (onReaderThread)
            return; // a stop on another thread is waiting for this very thread
        readerJoined.wait(lock, [] { return !readerBeingJoined; });
    }
    if (m_serialReadThread != nullptr && readerFinished)
        joinAndFree(std::exchange(m_serialReadThread, nullptr));
    if (!m_ttyPortPtr) {
        ownLinkInThisProcess();
        stopReaderAtExit();
        createPort();
    }
    else if (m_serialReadThread == nullptr)
        openPortAtStart(); // a stopped link: its port may be lost, or never opened
    m_loop.store(true);
    if (m_serialReadThread == nullptr)
        launchReader();
}

void stopPadLink()
{
    if (inForkedChild())
        return; // the reader is the parent's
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
    if (inForkedChild())
        return; // the link and its device are the parent's
    {
        // The name and its generation change together: the reader reads both
        // under this lock (currentNamedDevice), so it never opens the old
        // device and records it under the new name's generation.
        std::lock_guard<std::mutex> lock(serialNameMutex);
        m_serialName = name;
        forgetOwnDevice(); // a name the host sets is a new device
    }
    lookForTheDeviceNow();
}

namespace {

// A forked child shares its parent's port but not the link: its sends and
// reads would mix with the parent's.
bool portOfAnotherProcess()
{
    if (!inForkedChild())
        return false;
    errno = ENODEV;
    return true;
}

} // namespace

int sendData(const void* data, int length)
{
    if (portOfAnotherProcess() || !portIsOpen())
        return -1;
    padlinkmessages::printWhole(LinkMessageLevel::trace, std::cout, "send data\n");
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
        const int error = errno;
        closeLostPort(*port, std::strerror(error), error);
    }
    printHeldMessages();
    errno = ENODEV;
    return -1;
}

namespace {

// Puts `handler` in the slot and hands back what was there, for the caller
// to destroy once the lock is released (its destructor is the host's code).
// The reader keeps no copy: while a callback runs it has taken the callable
// out of the slot, and destroys it after the call if the slot changed.
RecvDataHandler replaceCallback(RecvDataHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(callbackSlotMutex);
    ++callbackGeneration;
    return std::exchange(m_recvDataCallback, std::move(handler));
}

} // namespace

int registerRecDataCallback(const RecvDataHandler& handler)
{
    replaceCallback(handler);
    return 1;
}

int unrigsterRecDataCallback(int)
{
    replaceCallback(nullptr);
    return 1;
}

int readData(void* buffer, int capacity)
{
    if (portOfAnotherProcess())
        return -1;
    return readPort(buffer, capacity);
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
