// SPDX-License-Identifier: MIT
// padlink monitor --keys on a terminal between its keys: stopped and brought
// back with the shell's `fg`, in a tmux pane running an interactive bash (the
// shell puts back its own settings when the job stops, and monitor must put
// the terminal in raw mode again when it continues, or the terminal would
// echo, Enter would send LF and Ctrl-C would kill monitor); and waiting with
// --wait for a device, when keys typed must neither show nor vanish unsaid.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/process.h"
#include "support/pty.h"
#include "support/tmux.h"

using testsupport::Pty;
using testsupport::Tmux;
using testsupport::waitUntil;

namespace {

constexpr auto kEventPatience = std::chrono::seconds(60); // a busy machine, sanitizers: wait for events

// The process whose command line names `word` (the test's own device path).
pid_t processNaming(const std::string& word)
{
    DIR* processes = opendir("/proc");
    pid_t found = 0;
    while (const dirent* entry = readdir(processes)) {
        std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline");
        std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (commandLine.find(PADLINK_TOOL) == 0 && commandLine.find(word) != std::string::npos)
            found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    closedir(processes);
    return found;
}

bool paneIsRaw(Tmux& tmux, bool raw)
{
    return waitUntil(
        [&] {
            termios now{};
            return tmux.paneSettings(now) && ((now.c_lflag & (ICANON | ECHO | ISIG)) == 0) == raw;
        },
        kEventPatience);
}

} // namespace

TEST(PadlinkKeysResume, RawModeComesBackAfterAStopAndFg)
{
    if (!testsupport::tmuxInstalled() || access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "tmux and bash are needed (scripts/setup.sh installs them)";
    Pty device;
    Tmux tmux("/bin/bash --norc --noprofile -i");
    tmux.type(std::string(PADLINK_TOOL) + " monitor " + device.path() + " --keys --show text");
    tmux.sendKeys({"Enter"});
    ASSERT_TRUE(paneIsRaw(tmux, true)) << tmux.screen();
    pid_t monitor = 0;
    ASSERT_TRUE(waitUntil([&] { return (monitor = processNaming(device.path())) != 0; }, kEventPatience));

    ASSERT_EQ(kill(monitor, SIGTSTP), 0); // as a stop from the job control
    ASSERT_TRUE(paneIsRaw(tmux, false)) << "the shell takes its settings back\n" << tmux.screen();
    tmux.type("fg");
    tmux.sendKeys({"Enter"});
    EXPECT_TRUE(paneIsRaw(tmux, true)) << tmux.screen();

    // Keys go out as typed again: Enter as CR, Ctrl-C as 0x03.
    tmux.sendKeys({"a", "Enter", "C-c"});
    std::string got;
    waitUntil(
        [&] {
            for (const uint8_t byte : device.drain())
                got += static_cast<char>(byte);
            return got.size() >= 3;
        },
        kEventPatience);
    EXPECT_EQ(got, "a\r\x03");
    tmux.sendKeys({"C-]", "q"});
    EXPECT_TRUE(waitUntil([&] { return processNaming(device.path()) == 0; }, kEventPatience));
}

TEST(PadlinkKeysWaiting, KeysTypedBeforeTheDeviceCameAreNeitherEchoedNorDroppedUnsaid)
{
    if (!testsupport::tmuxInstalled())
        GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    testsupport::TempDir dir;
    const std::string devicePath = dir.file("peripheral");
    Tmux tmux(std::string(PADLINK_TOOL) + " monitor " + devicePath + " --keys --wait --show text; sleep 100000");
    const auto screenShows = [&](const std::string& text) {
        return waitUntil([&] { return tmux.screen().find(text) != std::string::npos; }, kEventPatience);
    };
    ASSERT_TRUE(screenShows("waiting for " + devicePath)) << tmux.screen();
    tmux.type("typed-early");
    const auto device = testsupport::plugInAt(devicePath);
    ASSERT_TRUE(screenShows("11 bytes typed while waiting for " + devicePath + " were not sent")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("typed-early"), std::string::npos) << "echoed:\n" << tmux.screen();
    tmux.type("x");
    std::string got;
    waitUntil(
        [&] {
            for (const uint8_t byte : device->drain())
                got += static_cast<char>(byte);
            return !got.empty();
        },
        kEventPatience);
    EXPECT_EQ(got, "x") << "only what was typed once the device was there";
    tmux.sendKeys({"C-]", "q"});
    EXPECT_TRUE(screenShows("monitor stopped")) << tmux.screen();
}

// While --keys --wait waits, the terminal does not echo; after a stop and
// `fg` (the shell put its own settings back) it again does not.
TEST(PadlinkKeysWaiting, NoEchoComesBackAfterAStopAndFg)
{
    if (!testsupport::tmuxInstalled() || access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "tmux and bash are needed (scripts/setup.sh installs them)";
    testsupport::TempDir dir;
    const std::string devicePath = dir.file("peripheral");
    Tmux tmux("/bin/bash --norc --noprofile --noediting -i"); // its prompt echoes: no line editor
    tmux.type(std::string(PADLINK_TOOL) + " monitor " + devicePath + " --keys --wait");
    tmux.sendKeys({"Enter"});
    const auto paneEchoes = [&](bool echoes) {
        return waitUntil(
            [&] {
                termios now{};
                return tmux.paneSettings(now) && ((now.c_lflag & ECHO) != 0) == echoes;
            },
            kEventPatience);
    };
    ASSERT_TRUE(paneEchoes(false)) << tmux.screen();
    pid_t monitor = 0;
    ASSERT_TRUE(waitUntil([&] { return (monitor = processNaming(devicePath)) != 0; }, kEventPatience));

    ASSERT_EQ(kill(monitor, SIGTSTP), 0); // as a stop from the job control
    ASSERT_TRUE(paneEchoes(true)) << "the shell takes its settings back\n" << tmux.screen();
    tmux.type("fg");
    tmux.sendKeys({"Enter"});
    EXPECT_TRUE(paneEchoes(false)) << tmux.screen();
    tmux.sendKeys({"C-c"});
    EXPECT_TRUE(waitUntil([&] { return processNaming(devicePath) == 0; }, kEventPatience));
}
