// SPDX-License-Identifier: MIT
// A callback that the host replaces or removes is let go of at once: the
// library keeps no copy of it. A plugin of the host's registers its own
// callable, unregisters it and is unloaded, over and over
// (tests/host/pluginHost, tests/host/callbackPlugin).
#include <gtest/gtest.h>

#include "support/busyPeer.h"
#include "support/process.h"
#include "support/pty.h"

TEST(CallbackRelease, PluginThatUnregistersCanBeUnloadedWhileTheLinkRuns)
{
    testsupport::Pty pty;
    testsupport::BusyPeer peer(pty);
    testsupport::Process host({PLUGIN_HOST, pty.path(), CALLBACK_PLUGIN, "50"}, {});
    EXPECT_EQ(host.wait(std::chrono::seconds(600)), 0) << host.output() << host.errors();
    EXPECT_EQ(host.output(), "open port ok\nreadSerialDataLoop exit50 rounds\n") << host.errors();
}
