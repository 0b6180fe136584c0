// SPDX-License-Identifier: MIT
// The library as a whole interface: exactly the intended dynamic symbols, and
// the values of the check byte, the speed table,
// the driver type and the placeholders.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "frame.h"
#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/kernelSpeed.h"
#include "support/link.h"
#include "support/pty.h"

using testsupport::Pty;
using testsupport::StdoutCapture;

namespace {

std::set<std::string> expectedSymbols()
{
    std::set<std::string> names;
    std::ifstream file(PADLINK_EXPECTED_SYMBOLS);
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            names.insert(line);
    return names;
}

struct DynamicSymbol {
    std::string address, kind, name; // kind: nm's letter
};

std::vector<DynamicSymbol> dynamicSymbols()
{
    std::vector<DynamicSymbol> symbols;
    FILE* nm = popen("nm -D --defined-only " PADLINK_LIBRARY_FILE, "r");
    if (nm == nullptr)
        return symbols;
    char line[1024];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        char address[64], kind[8], name[900];
        if (std::sscanf(line, "%63s %7s %899s", address, kind, name) != 3)
            continue;
        std::string symbol(name);
        symbols.push_back({address, kind, symbol.substr(0, symbol.find('@'))});
    }
    pclose(nm);
    return symbols;
}

std::set<std::string> exportedSymbols()
{
    std::set<std::string> names;
    for (const DynamicSymbol& symbol : dynamicSymbols())
        if (symbol.kind != "A") // the version node itself
            names.insert(symbol.name);
    return names;
}

} // namespace

TEST(LibraryInterface, ExportsExactlyTheInterface)
{
    const std::set<std::string> expected = expectedSymbols();
    ASSERT_EQ(expected.size(), 49u);
    EXPECT_EQ(exportedSymbols(), expected);
}

// A host built as a position-independent executable holds a copy of every
// library object it names. The static linker defines an object's other names
// at that copy, so that the library uses it too, only when they are weak
// aliases of one strong name; two strong names would become two objects.
// (tests/scripts/state_host_test.sh builds such hosts.)
TEST(LibraryInterface, ObjectsUnderSeveralNamesHaveOneStrongNameAndWeakAliases)
{
    std::map<std::string, std::vector<DynamicSymbol>> objectsByAddress;
    for (const DynamicSymbol& symbol : dynamicSymbols())
        if (std::string("BDRVu").find(symbol.kind) != std::string::npos)
            objectsByAddress[symbol.address].push_back(symbol);
    int aliased = 0;
    for (const auto& [address, names] : objectsByAddress) {
        if (names.size() < 2)
            continue;
        ++aliased;
        std::vector<std::string> strong;
        for (const DynamicSymbol& symbol : names)
            if (symbol.kind != "V")
                strong.push_back(symbol.name);
        EXPECT_EQ(strong.size(), 1u) << "strong names at " << address << ": " << ::testing::PrintToString(strong);
    }
    EXPECT_EQ(aliased, 1) << "m_serialName and _Z12m_serialNameB5cxx11";
}

struct CheckCase {
    std::vector<uint8_t> bytes;
    int count;
    uint8_t expected;
};

TEST(CalculateCrc, XorsAllButTheLastByteFrom0x37)
{
    const std::vector<CheckCase> cases = {
        {{0x01, 0x02, 0x03}, 3, 0x34},
        {{0x01, 0x02, 0xEE}, 3, 0x34}, // the last byte never counts
        {{0x10, 0x20, 0x00}, 3, 0x07},
        {{0x10, 0x20, 0x99}, 3, 0x07},
        {{0xFF, 0x00}, 2, 0xC8},       // unsigned: 200, not negative
        {{0x80, 0x80, 0x00}, 3, 0x37},
        {{0x37, 0x00}, 2, 0x00},
        {{0x55}, 1, 0x37},
    };
    for (const CheckCase& c : cases) {
        std::vector<char> frame(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(calculateCRC(frame.data(), c.count), c.expected) << "count " << c.count;
    }
}

TEST(CalculateCrc, ShortCountsNeverReadThePointer)
{
    for (int count : {1, 0, -5, -2147483647 - 1})
        EXPECT_EQ(calculateCRC(nullptr, count), 0x37) << count;
}

TEST(CalculateCrc, ResultStoredInTheLastByteMakesTheFrameCheck)
{
    char frame[64];
    for (int i = 0; i < 64; ++i)
        frame[i] = static_cast<char>(i * 37 + 11);
    frame[63] = static_cast<char>(calculateCRC(frame, 64));
    EXPECT_EQ(calculateCRC(frame, 64), static_cast<uint8_t>(frame[63]));
}

// The kit's frames carry a check byte computed without the library; the
// library's must agree on every frame, whatever its length and content.
TEST(CalculateCrc, AgreesWithTheFrameFormatsOwnCheckByte)
{
    for (size_t length = 0; length <= padlinkkit::kMaxFramePayload; ++length) {
        std::vector<uint8_t> payload(length);
        for (size_t i = 0; i < length; ++i)
            payload[i] = static_cast<uint8_t>(i * 131 + length);
        std::vector<uint8_t> frame;
        padlinkkit::appendFrame(frame, static_cast<uint32_t>(length * 7919), payload.data(), length);
        EXPECT_EQ(calculateCRC(reinterpret_cast<char*>(frame.data()), static_cast<int>(frame.size())), frame.back())
            << length;
    }
}

TEST(BaudRateMap, HoldsTheThirtyOneTerminalSpeeds)
{
    // The kernel's speed codes, in rate order (the C library's B constants
    // are the rates themselves from glibc 2.42 on).
    const std::vector<int> rates = {0,      50,     75,     110,     134,     150,     200,     300,
                                    600,    1200,   1800,   2400,    4800,    9600,    19200,   38400,
                                    57600,  115200, 230400, 460800,  500000,  576000,  921600,  1000000,
                                    1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    std::vector<std::pair<int, unsigned>> expected;
    for (int rate : rates)
        expected.emplace_back(rate, testsupport::kernelSpeedCode(static_cast<unsigned long>(rate)).value());
    std::vector<std::pair<int, unsigned>> actual;
    for (const auto& [rate, speed] : baudRateMap)
        actual.emplace_back(rate, static_cast<unsigned>(speed));
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(baudRateMap.count(100), 0u);
    EXPECT_EQ(baudRateMap.count(9601), 0u);
    // The table and the conversion agree on every rate.
    for (const auto& [rate, speed] : baudRateMap)
        EXPECT_EQ(SerialPort::BaudRateMake(static_cast<unsigned long>(rate)), speed) << rate;
}

TEST(Placeholders, ReturnTheirFixedValuesForAnyArguments)
{
    StdoutCapture out;
    int dummy = 0;
    for (void* pointer : {static_cast<void*>(nullptr), static_cast<void*>(&dummy)}) {
        EXPECT_EQ(getDriverType(), 2);
        EXPECT_EQ(connectBLE_device(pointer, pointer), 1);
        EXPECT_EQ(disconnectBLE_device(pointer, nullptr), 1);
        EXPECT_EQ(registerStateCallback(pointer), -1);
        EXPECT_EQ(unregisterStateCallback(-1), 0);
        EXPECT_EQ(startPadLinkWithFd(-1, true, pointer), 0);
        sendData2Ble(pointer, 12, pointer, pointer);
        scanBLE_devices(pointer);
    }
    EXPECT_EQ(out.text(), "");
}

TEST(Placeholders, StartingOnADescriptorStartsNothing)
{
    Pty pty;
    testsupport::ChunkRecorder recorder;
    registerRecDataCallback(recorder.handler());
    const int flags = fcntl(pty.slave(), F_GETFL);
    EXPECT_EQ(startPadLinkWithFd(pty.slave(), true, nullptr), 0);
    EXPECT_EQ(m_ttyPortPtr, nullptr);
    EXPECT_EQ(m_serialReadThread, nullptr);
    EXPECT_FALSE(m_loop.load());
    EXPECT_EQ(fcntl(pty.slave(), F_GETFL), flags); // the descriptor is left alone
    pty.send("x", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(recorder.byteCount(), 0u);
}

TEST(Placeholders, ChangeNothingAboutARunningLink)
{
    Pty pty;
    testsupport::ChunkRecorder recorder;
    setSerialName(pty.path());
    registerRecDataCallback(recorder.handler());
    startPadLink();
    std::thread* reader = m_serialReadThread;
    SerialPort* port = m_ttyPortPtr.get();

    StdoutCapture out;
    char payload[] = "ble";
    sendData2Ble(payload, 3, payload, nullptr);
    scanBLE_devices(nullptr);
    connectBLE_device(nullptr, nullptr);
    disconnectBLE_device(nullptr, nullptr);
    startPadLinkWithFd(pty.master(), false, nullptr);
    registerStateCallback(payload);
    unregisterStateCallback(0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(m_serialReadThread, reader);
    EXPECT_EQ(m_ttyPortPtr.get(), port);
    EXPECT_TRUE(m_loop.load());

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(pty.drain().empty()); // nothing went out on the line
    pty.send("still", 5);
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.byteCount() == 5; }));
    stopPadLink();
}
