// SPDX-License-Identifier: MIT
// The link's module-level state: the objects the interface exports and the
// library's own (linkState.h), in the order the library constructs them at
// load and destroys them (in reverse) at unload.
#include "linkState.h"

#include "forkedChild.h"
#include "linkEvents.h"
#include "linkPort.h"
#include "padLink/padLinkDriver.h"
#include "speedTable.h"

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

namespace padlinkdriver {

std::mutex lifecycleMutex;
std::condition_variable readerJoined;
bool readerFinished = false;
bool readerBeingJoined = false;
thread_local bool onReaderThread = false;

std::recursive_mutex callbackSlotMutex;
unsigned callbackGeneration = 0;

std::mutex portStateMutex;
std::string portDeviceName;
padlinkmessages::HeldMessages heldMessages;
Outage outage;
std::recursive_mutex printingMutex;

std::mutex serialNameMutex;

std::mutex restMutex;
std::condition_variable restEnded;
bool wakeRequested = false;

namespace {

// Stops and joins a reader still running when the library is unloaded or the
// process ends, before the state it reads is destroyed. Defined after all
// other module state, so it is destroyed first. A forked child ends nothing:
// the reader, and the claim on the port it shares, are its parent's.
struct ReaderShutdown {
    ~ReaderShutdown()
    {
        if (inForkedChild())
            return;
        endLinkEvents();
        stopPadLink();
        releaseClaimOfOpenPort();
    }
} readerShutdown;

} // namespace
} // namespace padlinkdriver
