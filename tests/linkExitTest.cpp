// SPDX-License-Identifier: MIT
// A host process that ends while its link still runs.
#include <gtest/gtest.h>

#include "support/busyPeer.h"
#include "support/process.h"
#include "support/pty.h"

TEST(LinkExit, ReturningFromMainStopsTheReaderCleanly)
{
    testsupport::Process host({EXIT_WHILE_RUNNING}, {});
    EXPECT_EQ(host.wait(), 0) << host.output() << host.errors();
    EXPECT_EQ(host.output(), "open port ok\nreceived 4, leaving with the link running\nreadSerialDataLoop exit");
}

// The reader stops before the host's globals constructed before the first
// start are destroyed, however the host ends (tests/host/globalsAtExit).
class LinkExitWithGlobals : public ::testing::TestWithParam<const char*> {};

TEST_P(LinkExitWithGlobals, NoCallbackAfterTheHostsGlobalIsDestroyed)
{
    testsupport::Pty pty;
    testsupport::BusyPeer peer(pty);
    std::vector<std::string> argv{GLOBALS_AT_EXIT, pty.path()};
    if (*GetParam() != '\0')
        argv.emplace_back(GetParam());
    testsupport::Process host(argv, {});
    EXPECT_EQ(host.wait(), 0) << host.output() << host.errors();
    EXPECT_EQ(host.output(), "open port ok\nreceived bytes, leaving with the link running\nreadSerialDataLoop exit");
    EXPECT_EQ(host.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Ends, LinkExitWithGlobals, ::testing::Values("", "--exit"),
                         [](const ::testing::TestParamInfo<const char*>& end) {
                             return *end.param == '\0' ? std::string("ReturnFromMain") : std::string("Exit");
                         });
