// SPDX-License-Identifier: MIT
// A host's plugin (a shared object the host loads with dlopen) that hands
// the link a callback made of its own code: a lambda whose captured state,
// and the code that destroys it, live in the plugin. It defines no object
// that would keep it loaded (make_shared's tag, say, is a unique symbol).
#include <padLink/padLinkDriver.h>

#include <atomic>
#include <string>

extern "C" __attribute__((visibility("default"))) void pluginRegister(std::atomic<long>* bytesSeen)
{
    // The label is on the heap, so that a copy never freed shows as a leak.
    registerRecDataCallback([label = std::string(64, 'p'), bytesSeen](const char*, int length) {
        if (!label.empty())
            *bytesSeen += length;
    });
}

extern "C" __attribute__((visibility("default"))) void pluginUnregister()
{
    unrigsterRecDataCallback(0);
}
