// SPDX-License-Identifier: MIT
// A host that ends without stopping its link while bytes keep arriving, and
// whose callback uses a global object of its own:
//
//   globalsAtExit DEVICE [--exit]
//
// Returns from main, or calls exit() with --exit. The global's destructor
// marks it dead and then takes a while (it flushes, say); a callback that
// finds it dead writes "callback after the host's global was destroyed" on
// standard error.
#include <padLink/padLinkDriver.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> ledgerAlive{false}; // constant-initialised: never destroyed

// The host's global, constructed before main and so before startPadLink.
struct Ledger {
    Ledger() { ledgerAlive = true; }
    ~Ledger()
    {
        ledgerAlive = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::atomic<long> bytes{0};
} ledger;

void onBytes(const char*, int length)
{
    if (!ledgerAlive) {
        const char late[] = "callback after the host's global was destroyed\n";
        if (write(2, late, sizeof late - 1) < 0)
            _exit(5);
        return;
    }
    ledger.bytes += length;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    setSerialName(argv[1]);
    registerRecDataCallback(onBytes);
    startPadLink();
    for (int i = 0; i < 60000 && ledger.bytes == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("received bytes, leaving with the link running\n");
    if (argc > 2 && std::strcmp(argv[2], "--exit") == 0)
        std::exit(ledger.bytes > 0 ? 0 : 1);
    return ledger.bytes > 0 ? 0 : 1; // no stopPadLink
}
