// SPDX-License-Identifier: MIT
// A forked child and the link of the process it was forked from
// (forkedChild.h).
#include "forkedChild.h"

#include "libraryOutput.h"
#include "linkState.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <new>
#include <string>

namespace padlinkdriver {

namespace {

std::atomic<pid_t> linkOwner{0};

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
    renew(lifecycleMutex);
    renew(readerJoined);
    renew(callbackSlotMutex);
    renew(portStateMutex);
    renew(printingMutex);
    renew(serialNameMutex);
    renew(restMutex);
    renew(restEnded);
    renew(padlinkmessages::outputLock());
}

[[maybe_unused]] const int atForkRegistered = pthread_atfork(nullptr, nullptr, renewLocksInChild);

} // namespace

void ownLinkInThisProcess()
{
    linkOwner.store(getpid());
}

bool inForkedChild()
{
    const pid_t owner = linkOwner.load();
    return owner != 0 && owner != getpid();
}

void reportLinkOfAnotherProcess()
{
    padlinkmessages::printWhole(std::cerr, "padLink: the link belongs to process " + std::to_string(linkOwner.load()) +
                                               ", of which this process is a fork; startPadLink starts nothing here\n");
}

} // namespace padlinkdriver
