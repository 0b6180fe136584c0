// SPDX-License-Identifier: MIT
// What the link tells a host through its interface: its events in the order
// they happen, whether it has its device open, where its messages go, and
// its version. The device path is a symbolic link in a scratch folder, as in
// linkRecoveryTest: closing the peer side plays an adapter pulled out, a
// fresh pseudo-terminal at the path another adapter taking its name.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "padLink/padLinkDriver.h"
#include "support/capture.h"
#include "support/link.h"
#include "support/process.h"

using testsupport::ChunkRecorder;
using testsupport::Pty;
using testsupport::StderrCapture;
using testsupport::StdoutCapture;
using testsupport::waitUntil;

namespace {

// Every event the link gave, with the thread it came on.
class EventRecorder {
public:
    LinkEventHandler handler()
    {
        return [this](const LinkEvent& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        };
    }
    std::vector<LinkEvent> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<LinkEventKind> kinds()
    {
        std::vector<LinkEventKind> kinds;
        for (const LinkEvent& event : events())
            kinds.push_back(event.kind);
        return kinds;
    }
    size_t count() { return events().size(); }
    // Until the link said it stopped (a wait may come before, or not).
    bool waitForStop()
    {
        return waitUntil([&] {
            const std::vector<LinkEventKind> got = kinds();
            return !got.empty() && got.back() == LinkEventKind::stopped;
        });
    }
    bool waitFor(size_t count)
    {
        return waitUntil([&] { return this->count() >= count; });
    }

private:
    std::mutex mutex_;
    std::vector<LinkEvent> events_;
};

using Kinds = std::vector<LinkEventKind>;
constexpr LinkEventKind opened = LinkEventKind::opened;
constexpr LinkEventKind lost = LinkEventKind::lost;
constexpr LinkEventKind waiting = LinkEventKind::waiting;
constexpr LinkEventKind settingsNotTaken = LinkEventKind::settingsNotTaken;
constexpr LinkEventKind stopped = LinkEventKind::stopped;

// Longer than several of the reader's looks for an absent device (every
// 100 ms): time for a repeated event to show, not a deadline.
constexpr auto kSeveralLooks = std::chrono::milliseconds(500);

// Undo, at the end of a test body, what a test set up with callables that
// capture its locals: declared after them, they go before the locals do,
// also when an assertion ends the test early.
struct EventCallbackGoneAtEnd {
    ~EventCallbackGoneAtEnd() { unregisterLinkEventCallback(); }
};
struct SinkGoneAtEnd {
    ~SinkGoneAtEnd() { setLinkMessages(LinkMessages::none); }
};

class LinkEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSerialName(device);
        registerRecDataCallback(recorder.handler());
        registerLinkEventCallback(events.handler());
    }
    void TearDown() override
    {
        stopPadLink();
        unregisterLinkEventCallback();
        unrigsterRecDataCallback(0);
        setLinkMessages(LinkMessages::standardOutput);
    }

    Pty& plugIn()
    {
        peer = testsupport::plugInAt(device);
        return *peer;
    }
    void pullOut() { testsupport::pullOutFrom(device, *peer); }

    testsupport::TempDir dir;
    const std::string device = dir.file("peripheral");
    std::unique_ptr<Pty> peer;
    ChunkRecorder recorder;
    EventRecorder events;
    StdoutCapture out;
    StderrCapture err;
};

} // namespace

// Start, loss, the wait for an absent device, another device at the path
// (one more wait, for another reason), the host naming it, stop: each once,
// in order, with the path and the reason.
TEST_F(LinkEvents, EachChangeComesOnceInOrder)
{
    plugIn();
    EXPECT_FALSE(padLinkIsOpen());
    startPadLink();
    EXPECT_TRUE(padLinkIsOpen());
    ASSERT_TRUE(events.waitFor(1));
    pullOut();
    ASSERT_TRUE(events.waitFor(3)) << err.text();
    std::this_thread::sleep_for(kSeveralLooks);
    EXPECT_EQ(events.kinds(), (Kinds{opened, lost, waiting})) << "a wait that goes on is one event";
    EXPECT_FALSE(padLinkIsOpen());

    plugIn(); // another device takes the name
    ASSERT_TRUE(events.waitFor(4));
    std::this_thread::sleep_for(kSeveralLooks);
    EXPECT_EQ(events.count(), 4u);
    setSerialName(device); // the host takes it
    ASSERT_TRUE(events.waitFor(5));
    EXPECT_TRUE(padLinkIsOpen());
    stopPadLink();
    ASSERT_TRUE(events.waitFor(6));

    const std::vector<LinkEvent> got = events.events();
    ASSERT_EQ(events.kinds(), (Kinds{opened, lost, waiting, waiting, opened, stopped}));
    for (int i : {0, 1, 2, 3, 4})
        EXPECT_EQ(got[i].path, device) << i;
    EXPECT_EQ(got[0].detail, "open port ok");
    EXPECT_NE(got[1].detail.find("lost " + device + " ("), std::string::npos) << got[1].detail;
    EXPECT_EQ(got[2].error, ENOENT);
    EXPECT_NE(got[2].detail.find(" is not there"), std::string::npos) << got[2].detail;
    EXPECT_NE(got[3].detail.find(device + " is now another device (pseudo-terminal "), std::string::npos) << got[3].detail;
    EXPECT_EQ(got[5].path, "");
    for (const LinkEvent& event : got)
        EXPECT_EQ(event.detail.find('\n'), std::string::npos) << event.detail;

    // The facts a host words its own lines from, and the warning each carries.
    const std::vector<LinkWaitReason> reasons{LinkWaitReason::none, LinkWaitReason::none, LinkWaitReason::absent,
                                              LinkWaitReason::anotherDevice, LinkWaitReason::none, LinkWaitReason::none};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(got[i].reason, reasons[i]) << i;
    EXPECT_EQ(got[3].found.rfind("another device (pseudo-terminal ", 0), 0u) << got[3].found;
    EXPECT_EQ(got[3].device.rfind("pseudo-terminal ", 0), 0u) << got[3].device;
    EXPECT_NE(got[3].found, "another device (" + got[3].device + ")");
    for (int i : {1, 3}) {
        EXPECT_EQ(got[i].message, "padLink: " + got[i].detail + "\n") << i;
        EXPECT_NE(err.text().find(got[i].message), std::string::npos) << "also where messages go: " << err.text();
    }
    for (int i : {0, 2, 4, 5})
        EXPECT_EQ(got[i].message, "") << i;
}

// A port that another program holds (its lock) is awaited with one event
// naming the holder, and opened once it is free.
TEST_F(LinkEvents, PortHeldByAnotherProgramIsAwaitedOnce)
{
    plugIn();
    int locked[2], release[2];
    ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) { // another program that locks the port until told to end
        close(locked[0]);
        close(release[1]);
        const int port = open(peer->path().c_str(), O_RDWR | O_NOCTTY);
        char byte = 0;
        if (port < 0 || flock(port, LOCK_EX | LOCK_NB) != 0 || write(locked[1], &byte, 1) != 1)
            _exit(1);
        _exit(read(release[0], &byte, 1) < 0);
    }
    close(locked[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(locked[0], &byte, 1), 1) << "the holder could not lock the port";
    close(locked[0]);
    startPadLink();
    ASSERT_TRUE(events.waitFor(1));
    std::this_thread::sleep_for(kSeveralLooks);
    EXPECT_EQ(events.kinds(), (Kinds{waiting}));
    EXPECT_EQ(events.events()[0].error, EBUSY);
    EXPECT_NE(events.events()[0].detail.find(" is held by PID " + std::to_string(holder)), std::string::npos)
        << events.events()[0].detail;
    EXPECT_EQ(events.events()[0].reason, LinkWaitReason::held);
    EXPECT_EQ(events.events()[0].holders.rfind("PID " + std::to_string(holder), 0), 0u) << events.events()[0].holders;
    EXPECT_EQ(events.events()[0].message, "padLink: " + events.events()[0].detail + "\n");
    EXPECT_FALSE(padLinkIsOpen());
    close(release[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.kinds(), (Kinds{waiting, opened}));
    EXPECT_TRUE(padLinkIsOpen());
}

// A device that runs at another speed than the link asked for is opened,
// and said so after the open. A pseudo-terminal takes every speed: the link
// is made to ask for a code that names none (the exported settings, which
// the reopens use).
TEST_F(LinkEvents, SettingsTheDeviceDidNotTakeFollowItsOpen)
{
    plugIn();
    startPadLink();
    const SerialPort::BaudRate asked = m_serialOpenOptions.speed;
    m_serialOpenOptions.speed = static_cast<SerialPort::BaudRate>(0x1010);
    Pty other;
    setSerialName(other.path());
    pullOut();
    const bool came = events.waitFor(4);
    m_serialOpenOptions.speed = asked;
    ASSERT_TRUE(came) << err.text();
    const std::vector<LinkEvent> got = events.events();
    EXPECT_EQ(events.kinds(), (Kinds{opened, lost, opened, settingsNotTaken}));
    EXPECT_EQ(got[3].path, other.path());
    EXPECT_NE(got[3].detail.find("did not take the line settings: asked for speed code 4112 baud"), std::string::npos)
        << got[3].detail;
    EXPECT_FALSE(got[3].speedKept.empty());
    EXPECT_EQ(got[3].dataBitsKept, 8);
    EXPECT_NE(got[3].detail.find("the device runs at " + got[3].speedKept + ", 8 data bits"), std::string::npos)
        << got[3].detail;
    EXPECT_EQ(got[3].message, "padLink: " + got[3].detail + "\n");
}

// With the warnings that events carry kept to their events, a host with an
// event callback gets each such warning once, with its event, and the other
// messages where messages go; without an event callback, or with the choice
// undone, they go where messages go as ever.
struct CarriedCase {
    const char* name;
    bool onlyInEvents;
    bool callback;
    bool warningOnError;
};

class LinkCarriedWarnings : public LinkEvents, public ::testing::WithParamInterface<CarriedCase> {
protected:
    void TearDown() override
    {
        LinkEvents::TearDown();
        setLinkEventMessagesOnlyInEvents(false);
    }
};

TEST_P(LinkCarriedWarnings, GoWithTheirEventsWhenTheHostChose)
{
    const CarriedCase given = GetParam();
    setLinkEventMessagesOnlyInEvents(given.onlyInEvents);
    if (!given.callback)
        unregisterLinkEventCallback();
    plugIn();
    startPadLink();
    pullOut();
    ASSERT_TRUE(waitUntil([&] { return !padLinkIsOpen(); }));
    stopPadLink();
    EXPECT_NE(out.text().find("open port ok\n"), std::string::npos) << "info stays where it goes: " << out.text();
    EXPECT_EQ(err.text().find("padLink: lost " + device) != std::string::npos, given.warningOnError) << err.text();
    if (given.callback) {
        ASSERT_TRUE(events.waitForStop());
        ASSERT_GE(events.count(), 2u);
        EXPECT_EQ(events.events()[1].message.rfind("padLink: lost " + device + " (", 0), 0u)
            << events.events()[1].message;
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, LinkCarriedWarnings,
                         ::testing::Values(CarriedCase{"onlyInEvents", true, true, false},
                                           CarriedCase{"alsoAsMessages", false, true, true},
                                           CarriedCase{"noCallback", true, false, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The link's device back under another name: one opened event where it
// is, saying where it came back.
// (Covered in the kernel rig with real adapters; a pseudo-terminal is
// followed only through the named path.)

// A host may stop the link from its event callback, on the reader thread:
// the stop takes effect after the callback returns, and stopped follows.
TEST_F(LinkEvents, CallbackMayStopTheLink)
{
    std::atomic<bool> stopCalled{false};
    const EventCallbackGoneAtEnd callbackGone;
    registerLinkEventCallback([&](const LinkEvent& event) {
        events.handler()(event);
        if (event.kind == lost) {
            stopPadLink();
            stopCalled = true;
        }
    });
    plugIn();
    startPadLink();
    pullOut();
    ASSERT_TRUE(waitUntil([&] { return events.kinds() == Kinds{opened, lost, stopped}; })) << err.text();
    EXPECT_TRUE(stopCalled.load());
    EXPECT_FALSE(m_loop.load());
}

// From a host thread, too, any entry point may be called from the callback:
// the first open's event comes on the starting thread, which sends, stops
// and starts the link again from inside it (the start has let go of its
// lock by then).
TEST_F(LinkEvents, CallbackOnTheStartingThreadMayCallTheLink)
{
    std::atomic<int> calls{0};
    const std::thread::id host = std::this_thread::get_id();
    std::atomic<bool> onHost{false};
    const EventCallbackGoneAtEnd callbackGone;
    registerLinkEventCallback([&](const LinkEvent& event) {
        events.handler()(event);
        if (event.kind == opened && calls.fetch_add(1) == 0) {
            onHost = std::this_thread::get_id() == host;
            EXPECT_EQ(sendData("a", 1), 1);
            stopPadLink();
            startPadLink();
            registerLinkEventCallback(events.handler());
        }
    });
    plugIn();
    startPadLink();
    EXPECT_TRUE(onHost.load());
    EXPECT_EQ(peer->receive(1), std::vector<uint8_t>{'a'});
    EXPECT_TRUE(m_loop.load());
    stopPadLink();
    ASSERT_TRUE(waitUntil([&] { return events.count() >= 3; }));
    EXPECT_EQ(events.kinds(), (Kinds{opened, stopped, stopped}));
}

// The event callback on a host thread stops the link while the reader's
// receive callback replaces the event callback: the reader's replacement
// does not wait for the call in progress, which waits for the reader. Run
// in a process of its own, which an alarm ends if the two wait for each
// other.
TEST_F(LinkEvents, ReaderReplacesTheEventCallbackWhileItsCallStopsTheLink)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(60);
            std::atomic<bool> replacing{false};
            registerRecDataCallback([&](const char*, int) {
                replacing = true;
                unregisterLinkEventCallback();
            });
            registerLinkEventCallback([&](const LinkEvent& event) {
                if (event.kind != opened)
                    return;
                peer->send("x", 1);
                waitUntil([&] { return replacing.load(); });
                stopPadLink();
            });
            plugIn();
            startPadLink();
            _exit(replacing.load() && !m_loop.load() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// No events once the callback is unregistered, and none queued meanwhile.
TEST_F(LinkEvents, NoneAfterUnregistering)
{
    plugIn();
    startPadLink();
    ASSERT_TRUE(events.waitFor(1));
    unregisterLinkEventCallback();
    pullOut();
    ASSERT_TRUE(waitUntil([&] { return err.text().find("padLink: lost ") != std::string::npos; }));
    std::this_thread::sleep_for(kSeveralLooks);
    registerLinkEventCallback(events.handler());
    stopPadLink();
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.kinds(), (Kinds{opened, stopped}));
}

namespace {

struct Place {
    const char* name;
    LinkMessages where;
    bool onOutput; // "open port ok" and "send data"
    bool onError;  // all of them
};

class LinkMessagePlaces : public LinkEvents, public ::testing::WithParamInterface<Place> {};

} // namespace

// Each place: standard output and error as ever, standard error only, or
// nowhere, through start, sends, a loss and stop.
TEST_P(LinkMessagePlaces, MessagesGoWhereChosen)
{
    const Place place = GetParam();
    setLinkMessages(place.where);
    plugIn();
    startPadLink();
    ASSERT_EQ(sendData("x", 1), 1);
    pullOut();
    ASSERT_TRUE(events.waitFor(2));
    stopPadLink();
    ASSERT_TRUE(events.waitForStop());
    const std::string output = out.text();
    const std::string error = err.text();
    const bool okOnOutput = output.find("open port ok\nsend data\n") != std::string::npos;
    const bool okOnError = error.find("open port ok\nsend data\n") != std::string::npos;
    EXPECT_EQ(okOnOutput, place.onOutput) << output;
    EXPECT_EQ(okOnError, place.onError && !place.onOutput) << error;
    EXPECT_EQ(error.find("padLink: lost " + device) != std::string::npos, place.onError) << error;
    if (!place.onOutput && !place.onError) {
        EXPECT_EQ(output, "");
        EXPECT_EQ(error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Places, LinkMessagePlaces,
                         ::testing::Values(Place{"standardOutput", LinkMessages::standardOutput, true, true},
                                           Place{"standardError", LinkMessages::standardError, false, true},
                                           Place{"none", LinkMessages::none, false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A host's function gets every message whole with its level, and nothing
// reaches the standard streams.
TEST_F(LinkEvents, HostsFunctionGetsEachMessageWithItsLevel)
{
    std::mutex mutex;
    std::vector<std::pair<LinkMessageLevel, std::string>> got;
    const SinkGoneAtEnd sinkGone;
    setLinkMessages([&](LinkMessageLevel level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(level, text);
    });
    plugIn();
    startPadLink();
    ASSERT_EQ(sendData("x", 1), 1);
    pullOut();
    ASSERT_TRUE(events.waitFor(2));
    stopPadLink();
    ASSERT_TRUE(events.waitForStop());
    setLinkMessages(LinkMessages::none);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(LinkMessageLevel::info, std::string("open port ok\n")));
    EXPECT_EQ(got[1], std::make_pair(LinkMessageLevel::trace, std::string("send data\n")));
    EXPECT_EQ(got[2].first, LinkMessageLevel::warning);
    EXPECT_EQ(got[2].second.rfind("padLink: lost " + device + " (", 0), 0u) << got[2].second;
    EXPECT_EQ(got.back(), std::make_pair(LinkMessageLevel::info, std::string("readSerialDataLoop exit")));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

// A sink that sends every message to the device (a console on it): the
// send's own "send data" is not handed back to the sink that made it, which
// would send again, for ever. Run in a process of its own: before, the
// stack overflowed.
TEST_F(LinkEvents, SinkThatSendsEachMessageThroughTheLinkSendsItOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plugIn();
            setLinkMessages([](LinkMessageLevel, const std::string& text) {
                sendData(text.data(), static_cast<int>(text.size()));
            });
            startPadLink();
            sendData("x", 1);
            const std::string expected = "open port ok\nsend data\nx";
            const std::vector<uint8_t> got = peer->receive(expected.size());
            _exit(std::string(got.begin(), got.end()) == expected ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A host's object that its sink uses, made after the first start, is
// destroyed at the process's end before the link stops: from the end on,
// the sink is not called, as the event callback is not. Run in a process of
// its own, which the sink ends with status 3 if it is called too late.
std::atomic<bool> hostLoggerGone{false};
struct HostLogger {
    ~HostLogger() { hostLoggerGone = true; }
};

TEST_F(LinkEvents, SinkIsNotCalledOnceTheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plugIn();
            startPadLink();
            static HostLogger logger;
            (void)logger;
            setLinkMessages([](LinkMessageLevel, const std::string&) {
                if (hostLoggerGone)
                    _exit(3);
            });
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A sink that keeps the errors only: a host drops "send data" and keeps
// what goes wrong. The sink may replace itself from inside.
TEST_F(LinkEvents, SinkMayFilterByLevelAndReplaceItself)
{
    std::atomic<int> traces{0};
    std::atomic<int> warnings{0};
    const SinkGoneAtEnd sinkGone;
    setLinkMessages([&](LinkMessageLevel level, const std::string&) {
        if (level == LinkMessageLevel::trace)
            ++traces;
        if (level >= LinkMessageLevel::warning) {
            ++warnings;
            setLinkMessages(LinkMessages::none);
        }
    });
    plugIn();
    startPadLink();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendData("x", 1), 1);
    pullOut();
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(traces.load(), 3);
    EXPECT_EQ(warnings.load(), 1);
    EXPECT_EQ(out.text(), "") << "none from the lost message on";
}

TEST(LinkVersion, RunningLibrarySaysTheHeadersVersion)
{
    const std::string expected = std::to_string(PADLINK_VERSION_MAJOR) + "." + std::to_string(PADLINK_VERSION_MINOR) +
                                 "." + std::to_string(PADLINK_VERSION_PATCH);
    EXPECT_EQ(std::string(padLinkVersion()), expected);
}
