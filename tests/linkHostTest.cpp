// SPDX-License-Identifier: MIT
// The link in host processes of their own (tests/host/linkHost): a daemon
// that closed its standard streams, two hosts after the same device, and
// hosts one after another on the virtual peripheral (padlink peripheral).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "support/process.h"
#include "support/pty.h"

using testsupport::contentOf;
using testsupport::Process;
using testsupport::Pty;
using testsupport::TempDir;
using testsupport::waitUntil;

namespace {

// Whether the peripheral's `text` reaches the host that writes what it
// receives to `receivedFile`. A host announces its port before it flushes the
// line, so the peer says it again until it is heard.
bool heardBy(const std::string& receivedFile, Pty& peer, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        peer.send(text.data(), text.size());
        if (waitUntil([&] { return contentOf(receivedFile).find(text) != std::string::npos; },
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
    EXPECT_EQ(contentOf(secondReceived), "");

    EXPECT_EQ(first.stop(SIGTERM), 0);
    ASSERT_TRUE(second.waitForText("open port ok\n")) << second.output() << second.errors();
    ASSERT_TRUE(heardBy(secondReceived, pty, "to the second"));
    EXPECT_EQ(contentOf(firstReceived).find("to the second"), std::string::npos);
    EXPECT_EQ(testsupport::countOf(second.errors(), " is held by "), 1) << second.errors();
}

namespace {

// Who runs the programs of a test: root, or an ordinary user (nobody) who
// runs the peripheral and the hosts alike.
struct UserCase {
    const char* name;
    bool ordinaryUser;
};

void PrintTo(const UserCase& user, std::ostream* out)
{
    *out << user.name;
}

class HostsOfOneUser : public ::testing::TestWithParam<UserCase> {
protected:
    std::unique_ptr<Process> run(const std::string& program, const std::vector<std::string>& args)
    {
        if (!GetParam().ordinaryUser) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            return std::make_unique<Process>(argv, Process::Options{});
        }
        static const testsupport::CopyForNobody linkHost(LINK_HOST), padlink(PADLINK_TOOL);
        return (program == LINK_HOST ? linkHost : padlink).run(args);
    }

    // `padlink peripheral`, and the device it plays.
    std::unique_ptr<Process> startPeripheral(std::string& device)
    {
        auto peripheral = run(PADLINK_TOOL, {"peripheral"});
        const std::string announced = "virtual peripheral on ";
        EXPECT_TRUE(peripheral->waitForText(" (answers")) << peripheral->errors();
        const size_t at = peripheral->output().find(announced);
        if (at != std::string::npos)
            device = peripheral->output().substr(at + announced.size(),
                                                 peripheral->output().find(' ', at + announced.size()) - at -
                                                     announced.size());
        return peripheral;
    }

    std::unique_ptr<Process> startHost(const std::string& device) { return run(LINK_HOST, {device}); }
};

std::string pidText(const Process& process)
{
    return "PID " + std::to_string(process.pid()) + " ";
}

} // namespace

// A host that ends without a stop (killed, crashed) leaves the virtual
// peripheral free for the next host, as a real adapter is free once the last
// program that held it ends.
TEST_P(HostsOfOneUser, HostKilledOnThePeripheralLeavesItToTheNext)
{
    std::string device;
    const auto peripheral = startPeripheral(device);
    ASSERT_FALSE(device.empty()) << peripheral->output();
    const auto killed = startHost(device);
    ASSERT_TRUE(killed->waitForText("open port ok\n")) << killed->errors();
    EXPECT_EQ(killed->stop(SIGKILL), 128 + SIGKILL);

    const auto next = startHost(device);
    EXPECT_TRUE(next->waitForText("open port ok\n", testsupport::kPatience)) << next->output() << next->errors();
    EXPECT_EQ(next->errors().find(" is held by "), std::string::npos) << next->errors();
    EXPECT_EQ(next->stop(SIGTERM), 0) << next->errors();
    EXPECT_TRUE(peripheral->running()) << peripheral->errors();
}

// While one host holds the peripheral's device, another is told who holds it:
// that host, and never the program that plays the device.
TEST_P(HostsOfOneUser, SecondHostIsToldOfTheFirstAndNotOfThePeripheral)
{
    std::string device;
    const auto peripheral = startPeripheral(device);
    ASSERT_FALSE(device.empty()) << peripheral->output();
    const auto first = startHost(device);
    ASSERT_TRUE(first->waitForText("open port ok\n")) << first->errors();
    const auto second = startHost(device);
    ASSERT_TRUE(waitForErrorText(*second, " is held by ")) << second->errors();
    EXPECT_NE(second->errors().find(pidText(*first)), std::string::npos) << second->errors();
    EXPECT_EQ(second->errors().find(pidText(*peripheral)), std::string::npos) << second->errors();

    EXPECT_EQ(first->stop(SIGTERM), 0) << first->errors();
    EXPECT_TRUE(second->waitForText("open port ok\n")) << second->output() << second->errors();
}

// A hang-up of the host's terminal (TIOCVHANGUP) leaves the descriptor the
// host had useless, even for clearing anything on the terminal: the host
// still gets its device back, and finds nothing left by its own earlier open.
TEST_P(HostsOfOneUser, HostGetsItsHungUpTerminalBack)
{
    if (!testsupport::canHangUpTerminals())
        GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";
    Pty pty;
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    const auto host = startHost(pty.path());
    ASSERT_TRUE(host->waitForText("open port ok\n")) << host->errors();
    ASSERT_TRUE(pty.hangUp());
    EXPECT_TRUE(host->waitForOutput([](const std::string& out) { return testsupport::countOf(out, "open port ok\n") == 2; },
                                    testsupport::kPatience))
        << host->output() << host->errors();
    EXPECT_EQ(host->errors().find("exclusive mode"), std::string::npos) << host->errors();
    EXPECT_EQ(host->errors().find(" is held by "), std::string::npos) << host->errors();
    EXPECT_EQ(host->stop(SIGTERM), 0) << host->errors();
}

INSTANTIATE_TEST_SUITE_P(Users, HostsOfOneUser,
                         ::testing::Values(UserCase{"Root", false}, UserCase{"OrdinaryUser", true}),
                         [](const ::testing::TestParamInfo<UserCase>& user) { return user.param.name; });
