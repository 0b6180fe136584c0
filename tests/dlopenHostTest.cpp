// SPDX-License-Identifier: MIT
// The library loaded at run time, as a plugin host loads it: this program is
// not linked against it and reaches every name through dlopen/dlsym.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <fstream>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/pty.h"

using testsupport::Pty;
using testsupport::waitUntil;

namespace {

// The library's entry points as a host resolves them.
struct LoadedLink {
    // Must stay the first member: members are initialized in declaration order, and the ones below
    // look their names up through this handle. RTLD_LOCAL keeps the library's names out of the
    // global scope. No destructor closes the handle, so a test calls dlclose itself and must not
    // use the pointers afterwards.
    void* handle = dlopen(PADLINK_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);

    // dlsym knows nothing of types, so T must be the exact pointer type of the function or object
    // behind the name; a wrong one still compiles.
    template <typename T>
    T symbol(const char* name) const
    {
        return reinterpret_cast<T>(dlsym(handle, name));
    }

    // decltype does not evaluate its operand, so naming the function here takes its type from the
    // header without making the program need the symbol at link time.
    decltype(&setSerialName) setName = symbol<decltype(&setSerialName)>("setSerialName");
    decltype(&registerRecDataCallback) registerCallback =
        symbol<decltype(&registerRecDataCallback)>("registerRecDataCallback");
    decltype(&unrigsterRecDataCallback) unregisterCallback =
        symbol<decltype(&unrigsterRecDataCallback)>("unrigsterRecDataCallback");
    decltype(&startPadLink) start = symbol<decltype(&startPadLink)>("startPadLink");
    decltype(&stopPadLink) stop = symbol<decltype(&stopPadLink)>("stopPadLink");
    decltype(&sendData) send = symbol<decltype(&sendData)>("sendData");
};

} // namespace

TEST(DlopenHost, EveryExportedNameResolves)
{
    LoadedLink link;
    ASSERT_NE(link.handle, nullptr) << dlerror();
    std::ifstream names(PADLINK_EXPECTED_SYMBOLS);
    int resolved = 0;
    for (std::string name; std::getline(names, name);) {
        EXPECT_NE(dlsym(link.handle, name.c_str()), nullptr) << name;
        ++resolved;
    }
    // Also catches a list that is missing or empty: the loop would then run zero times and report
    // nothing.
    EXPECT_EQ(resolved, 49);

    EXPECT_EQ(link.symbol<int (*)()>("getDriverType")(), 2);
    char frame[] = {0x10, 0x20, 0x55};
    // A C++ function is exported under its mangled name, here calculateCRC(char*, int).
    EXPECT_EQ(link.symbol<uint8_t (*)(char*, int)>("_Z12calculateCRCPci")(frame, 3), 0x07);
    // For a variable dlsym returns the address of the object itself, hence the pointer to a map.
    // Its keys are sorted, so begin and rbegin below give the lowest and highest rate.
    const auto* table = link.symbol<std::map<int, SerialPort::BaudRate>*>("baudRateMap");
    ASSERT_EQ(table->size(), 31u);
    EXPECT_EQ(table->begin()->first, 0);
    EXPECT_EQ(table->rbegin()->first, 4000000);
    EXPECT_EQ(table->at(57600), SerialPort::Baud57600);
    const auto* name = link.symbol<std::string*>("m_serialName");
    EXPECT_EQ(*name, "/dev/ttyUSB0");
    // Compares addresses, not text: the plain name and the ABI-tagged one must lead to the same
    // string object.
    EXPECT_EQ(link.symbol<std::string*>("_Z12m_serialNameB5cxx11"), name);
    EXPECT_EQ(std::string(link.symbol<const char* (*)()>("padLinkVersion")()),
              std::to_string(PADLINK_VERSION_MAJOR) + "." + std::to_string(PADLINK_VERSION_MINOR) + "." +
                  std::to_string(PADLINK_VERSION_PATCH));
    EXPECT_FALSE(link.symbol<bool (*)()>("padLinkIsOpen")());
    dlclose(link.handle);
}

TEST(DlopenHost, RunsALinkThroughResolvedEntryPoints)
{
    Pty pty;
    LoadedLink link;
    ASSERT_NE(link.handle, nullptr) << dlerror();
    // Atomic because the callback adds to it on the reader's thread while the test polls it. It
    // sums lengths, as the five bytes may come in more than one chunk.
    std::atomic<int> received{0};
    link.setName(pty.path());
    EXPECT_EQ(link.registerCallback([&](const char*, int length) { received += length; }), 1);
    {
        testsupport::StdoutCapture out;
        link.start();
        pty.send("12345", 5);
        ASSERT_TRUE(waitUntil([&] { return received == 5; }));
        EXPECT_EQ(link.send("abc", 3), 3);
        EXPECT_EQ(pty.receive(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
        link.stop();
        // Read only after stop, so that the reader's exit message is part of the text.
        EXPECT_EQ(out.text(), "open port ok\nsend data\nreadSerialDataLoop exit");
    }
    EXPECT_EQ(link.unregisterCallback(0), 1);
    EXPECT_EQ(dlclose(link.handle), 0);
}

TEST(DlopenHost, UnloadingWhileTheLinkRunsStopsTheReaderFirst)
{
    Pty pty;
    pid_t helper = 0;
    std::thread([&] { helper = gettid(); }).join(); // lets a sanitizer start its own helper thread first
    // join can return while the kernel still lists the ended thread; counting it would make the
    // baseline one too high.
    ASSERT_TRUE(waitUntil([&] { return !testsupport::threadListed(helper); }));
    const int threadsBefore = testsupport::threadCount();
    // Declared outside the block because the callback refers to it and is never unregistered here.
    std::atomic<int> received{0};
    {
        testsupport::StdoutCapture out;
        LoadedLink link;
        ASSERT_NE(link.handle, nullptr) << dlerror();
        link.setName(pty.path());
        link.registerCallback([&](const char*, int length) { received += length; });
        link.start();
        pty.send("before unload", 13);
        // Shows that the reader is running and delivering before the library is unloaded.
        ASSERT_TRUE(waitUntil([&] { return received == 13; }));
        // No stop: the unload itself must end the reader before its code goes.
        EXPECT_EQ(dlclose(link.handle), 0);
        // RTLD_NOLOAD loads nothing and gives a handle only if the library is still resident, so
        // null proves that dlclose really removed it.
        EXPECT_EQ(dlopen(PADLINK_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_EQ(out.text(), "open port ok\nreadSerialDataLoop exit");
    }
    pty.send("after", 5);
    // Gives a reader that outlived the unload time to take the new bytes; the count must stay at
    // 13.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(received, 13);
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() == threadsBefore; }))
        << testsupport::threadCount() << " threads, " << threadsBefore << " before";
}

// A plugin host that unloads the library and loads it again gets a new link
// that opens the device: the unloaded one's descriptor stays open, but it no
// longer holds the device's lock.
TEST(DlopenHost, LibraryLoadedAgainOpensThePortAgain)
{
    Pty pty;
    for (int load = 1; load <= 2; ++load) {
        testsupport::StdoutCapture out;
        testsupport::StderrCapture errors;
        LoadedLink link;
        ASSERT_NE(link.handle, nullptr) << dlerror();
        link.setName(pty.path());
        link.start();
        EXPECT_EQ(link.send("", 0), 0) << "load " << load << ": " << errors.text();
        link.stop();
        EXPECT_EQ(dlclose(link.handle), 0);
    }
}
