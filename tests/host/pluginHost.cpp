// SPDX-License-Identifier: MIT
// A host that loads a plugin of its own (tests/host/callbackPlugin) while the
// link runs, lets it register a callback, unregister it, and unloads it:
//
//   pluginHost DEVICE PLUGIN ROUNDS
//
// The test's peer keeps sending. Each round waits for the plugin's callback
// to see bytes before the plugin unregisters and is closed, and checks that
// the plugin really left the process. Prints "ROUNDS rounds" at the end.
#include <padLink/padLinkDriver.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

bool waitForBytes(const std::atomic<long>& seen)
{
    for (int i = 0; i < 60000 && seen == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return seen > 0;
}

// 0 when the plugin took part in the link and was unloaded after it.
int runRound(const char* pluginPath)
{
    void* plugin = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    auto pluginRegister = reinterpret_cast<void (*)(std::atomic<long>*)>(dlsym(plugin, "pluginRegister"));
    auto pluginUnregister = reinterpret_cast<void (*)()>(dlsym(plugin, "pluginUnregister"));
    if (pluginRegister == nullptr || pluginUnregister == nullptr)
        return 4;
    std::atomic<long> seen{0};
    pluginRegister(&seen);
    if (!waitForBytes(seen))
        return 5;
    pluginUnregister();
    dlclose(plugin);
    return dlopen(pluginPath, RTLD_NOW | RTLD_NOLOAD) == nullptr ? 0 : 6; // still loaded
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const int rounds = std::atoi(argv[3]);
    setSerialName(argv[1]);
    startPadLink();
    for (int round = 0; round < rounds; ++round)
        if (const int failed = runRound(argv[2]))
            return failed;
    // Bytes keep coming while the link runs without a callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopPadLink();
    std::printf("%d rounds\n", rounds);
    return 0;
}
