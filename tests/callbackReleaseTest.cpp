// SPDX-License-Identifier: MIT
// A callback that the host replaces or removes is let go of at once: the
// library keeps no copy of it. A plugin of the host's registers its own
// callable, unregisters it and is unloaded, over and over
// (tests/host/pluginHost, tests/host/callbackPlugin).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>

#include "padLink/padLinkDriver.h"
#include "support/busyPeer.h"
#include "support/link.h"
#include "support/process.h"
#include "support/pty.h"

using testsupport::waitUntil;

TEST(CallbackRelease, PluginThatUnregistersCanBeUnloadedWhileTheLinkRuns)
{
    testsupport::Pty pty;
    testsupport::BusyPeer peer(pty);
    testsupport::Process host({PLUGIN_HOST, pty.path(), CALLBACK_PLUGIN, "50"}, {});
    EXPECT_EQ(host.wait(std::chrono::seconds(600)), 0) << host.output() << host.errors();
    EXPECT_EQ(host.output(), "open port ok\nreadSerialDataLoop exit50 rounds\n") << host.errors();
}

namespace {

// Where the state a callable captured was destroyed, and whether it was.
struct Release {
    std::atomic<bool> done{false};
    std::atomic<pid_t> onThread{0};
};

// The state a host's callable captures: its destructor records the release.
struct Captured {
    explicit Captured(Release& release) : release_(release) {}
    ~Captured()
    {
        release_.onThread = gettid();
        release_.done = true;
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

private:
    Release& release_;
};

struct LetGo {
    const char* name;
    void (*call)();
};

void PrintTo(const LetGo& letGo, std::ostream* out)
{
    *out << letGo.name;
}

class CallbackLetGo : public testsupport::LinkOnPty, public ::testing::WithParamInterface<LetGo> {};
using LinkOnPtyLetGo = testsupport::LinkOnPty;

} // namespace

// Once the call returns, the library holds no copy of the old callable: what
// it captured has been destroyed, on the calling thread.
TEST_P(CallbackLetGo, CapturedStateIsReleasedBeforeTheCallReturnsOnItsThread)
{
    Release release;
    std::atomic<int> calls{0};
    registerRecDataCallback(
        [captured = std::make_shared<Captured>(release), &calls](const char*, int) { ++calls; });
    startPadLink();
    pty.send("a", 1);
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    GetParam().call();
    EXPECT_TRUE(release.done);
    EXPECT_EQ(release.onThread, gettid());
}

INSTANTIATE_TEST_SUITE_P(Calls, CallbackLetGo,
                         ::testing::Values(LetGo{"Unregister", [] { unrigsterRecDataCallback(0); }},
                                           LetGo{"RegisterAnother",
                                                 [] { registerRecDataCallback([](const char*, int) {}); }}),
                         [](const ::testing::TestParamInfo<LetGo>& letGo) { return letGo.param.name; });

// A callback that unregisters itself keeps running to its end; what it
// captured is released on the reader thread as soon as it returns.
TEST_F(LinkOnPtyLetGo, CallbackThatUnregistersItselfIsReleasedWhenItReturns)
{
    Release release;
    std::atomic<bool> aliveAfterUnregister{false};
    std::atomic<pid_t> readerThread{0};
    registerRecDataCallback([captured = std::make_shared<Captured>(release), &release, &aliveAfterUnregister,
                             &readerThread](const char*, int) {
        readerThread = gettid();
        unrigsterRecDataCallback(0);
        aliveAfterUnregister = !release.done && captured != nullptr;
    });
    startPadLink();
    pty.send("a", 1);
    ASSERT_TRUE(waitUntil([&] { return release.done.load(); }));
    EXPECT_TRUE(aliveAfterUnregister);
    EXPECT_EQ(release.onThread, readerThread);
}
