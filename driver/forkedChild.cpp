// SPDX-License-Identifier: MIT
// A forked child and the link of the process it was forked from
// (forkedChild.h).
#include "forkedChild.h"

#include "libraryOutput.h"
#include "linkEvents.h"
#include "linkState.h"
#include "ownDevice.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <new>
#include <string>

namespace padlinkdriver {

namespace {

std::atomic<pid_t> linkOwner{0};
// Set in a child forked from the owner or from one of its forks. The process
// id alone would not do: ids wrap, and a worker forked days later may get the
// id of an owner that has ended.
std::atomic<bool> forkedFromOwner{false};

// A lock or condition variable as a fresh one, without destroying the copy
// the child inherited: that copy may record a parent's thread holding it or
// waiting on it, which would block the child for ever.
template <typename T>
void renew(T& object)
{
    new (&object) T;
}

// Runs in the child right after a fork, on its only thread. The lock the
// forking thread itself holds, if any, is the callback slot's (a fork from
// inside the callback): its fresh copy reads as free, and the unlock that
// comes when the callback returns is refused harmlessly.
void renewLocksInChild()
{
    if (linkOwner.load() != 0)
        forkedFromOwner.store(true);
    renew(lifecycleMutex);
    renew(readerJoined);
    renew(callbackSlotMutex);
    renew(portStateMutex);
    renew(printingMutex);
    renew(serialNameMutex);
    renew(ownDeviceMutex); // the reader holds it while it looks for the device
    renew(restMutex);
    renew(restEnded);
    renew(padlinkmessages::outputLock());
    renewLinkEventLocksInChild();
}

[[maybe_unused]] const int atForkRegistered = pthread_atfork(nullptr, nullptr, renewLocksInChild);

} // namespace

void ownLinkInThisProcess()
{
    linkOwner.store(getpid());
}

bool inForkedChild()
{
    if (forkedFromOwner.load())
        return true;
    // A child made by a raw clone() runs no fork handlers.
    const pid_t owner = linkOwner.load();
    return owner != 0 && owner != getpid();
}

void reportLinkOfAnotherProcess()
{
    padlinkmessages::printWhole(LinkMessageLevel::error, std::cerr, "padLink: the link belongs to process " + std::to_string(linkOwner.load()) +
                                               ", of which this process is a fork; startPadLink starts nothing here\n");
}

} // namespace padlinkdriver
