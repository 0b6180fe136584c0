// SPDX-License-Identifier: MIT
// A host process that ends while its link still runs.
#include <gtest/gtest.h>

#include "support/process.h"

TEST(LinkExit, ReturningFromMainStopsTheReaderCleanly)
{
    testsupport::Process host({EXIT_WHILE_RUNNING}, {});
    EXPECT_EQ(host.wait(), 0) << host.output() << host.errors();
    EXPECT_EQ(host.output(), "open port ok\nreceived 4, leaving with the link running\nreadSerialDataLoop exit");
}
