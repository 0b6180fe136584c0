// SPDX-License-Identifier: MIT
// The link in host processes of their own (tests/host/linkHost): a daemon
// that closed its standard streams, and two hosts after the same device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/pty.h"

using testsupport::Process;
using testsupport::Pty;
using testsupport::TempDir;
using testsupport::waitUntil;

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether the peripheral's `text` reaches the host that writes what it
// receives to `receivedFile`. A host announces its port before it flushes the
// line, so the peer says it again until it is heard.
bool heardBy(const std::string& receivedFile, Pty& peer, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        peer.send(text.data(), text.size());
        if (waitUntil([&] { return fileText(receivedFile).find(text) != std::string::npos; },
                      std::chrono::seconds(1)))
            return true;
    }
    return false;
}

bool waitForErrorText(Process& host, const std::string& text)
{
    return host.waitForOutput([&](const std::string&) { return host.errors().find(text) != std::string::npos; });
}

class ClosedStandardDescriptors : public ::testing::TestWithParam<const char*> {};

} // namespace

// Closed standard descriptors are the lowest free numbers: a port opened on
// one of them would receive the library's messages, and the host's own.
TEST_P(ClosedStandardDescriptors, PeripheralReceivesOnlyTheHostsBytes)
{
    Pty pty;
    Process host({LINK_HOST, pty.path(), "--close-fds", GetParam(), "--send", "AB"}, {});
    const std::vector<uint8_t> received = pty.receive(2);
    EXPECT_EQ(std::string(received.begin(), received.end()), "AB");
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code none;
        const std::string target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(host.pid()) + "/fd/" + std::to_string(fd), none);
        EXPECT_NE(target, pty.path()) << "the port took descriptor " << fd;
    }
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.errors(); // prints its exit message on the way out
    const std::vector<uint8_t> rest = pty.drain();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "");
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStandardDescriptors, ::testing::Values("1", "2", "012"),
                         [](const ::testing::TestParamInfo<const char*>& closed) {
                             return std::string("Fds") + closed.param;
                         });

TEST(LinkHosts, SecondHostReceivesNothingWhileTheFirstRunsAndThenTakesOver)
{
    Pty pty;
    TempDir dir;
    const std::string firstReceived = dir.file("first"), secondReceived = dir.file("second");
    Process first({LINK_HOST, pty.path(), "--received", firstReceived}, {});
    ASSERT_TRUE(first.waitForText("open port ok\n")) << first.errors();

    Process second({LINK_HOST, pty.path(), "--received", secondReceived}, {});
    ASSERT_TRUE(waitForErrorText(second, " is held by ")) << second.errors();
    // The failure line was written to standard output before this one, but
    // the pipes are read as poll finds them ready, one after the other: that
    // line may not have been read yet.
    ASSERT_TRUE(second.waitForText("\n")) << second.output();
    EXPECT_NE(second.errors().find("PID " + std::to_string(first.pid()) + " (linkHost)"), std::string::npos)
        << second.errors();
    EXPECT_EQ(second.output(), "open port is failed, address: " + pty.path() + "\n");

    ASSERT_TRUE(heardBy(firstReceived, pty, "to the first"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the second keeps trying meanwhile
    EXPECT_EQ(fileText(secondReceived), "");

    EXPECT_EQ(first.stop(SIGTERM), 0);
    ASSERT_TRUE(second.waitForText("open port ok\n")) << second.output() << second.errors();
    ASSERT_TRUE(heardBy(secondReceived, pty, "to the second"));
    EXPECT_EQ(fileText(firstReceived).find("to the second"), std::string::npos);
    EXPECT_EQ(testsupport::countOf(second.errors(), " is held by "), 1) << second.errors();
}

// A pseudo-terminal keeps its exclusive mode while its far side is open, so
// a host that ended without clearing it would lock every other program out.
TEST(LinkHosts, HostThatEndsLeavesNoExclusiveMode)
{
    Pty pty;
    Process host({LINK_HOST, pty.path()}, {});
    ASSERT_TRUE(host.waitForText("open port ok\n")) << host.errors();
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 1);
    EXPECT_EQ(host.stop(SIGTERM), 0);
    EXPECT_EQ(testsupport::exclusiveMode(pty.slave()), 0);
}
