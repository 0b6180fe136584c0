// SPDX-License-Identifier: MIT
// padlink monitor --keys on a real terminal: the program runs in a tmux pane
// as a user runs it, keys are typed with send-keys, a pseudo-terminal plays
// the device and reads what reaches it. Each way of ending (the escape keys,
// each stop signal sent from outside, the escape while the device is away)
// must leave the pane's terminal settings as they were before monitor
// started, as `stty -g` in the pane reads them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "support/process.h"
#include "support/pty.h"
#include "support/tmux.h"

using testsupport::Pty;
using testsupport::Tmux;
using testsupport::waitUntil;

namespace {

constexpr auto kEventPatience = std::chrono::seconds(60); // a busy machine, sanitizers: wait for events

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// padlink monitor --keys in a tmux pane, on the test's pseudo-terminal. The
// pane's script records the terminal settings before and after, padlink's
// process id (it execs padlink) and its exit status, then idles so the
// screen stays readable.
class KeysInAPane {
public:
    // `devicePath` empty: the pane's own pseudo-terminal `device`.
    explicit KeysInAPane(const std::vector<std::string>& options = {}, const std::string& devicePath = "")
    {
        std::ofstream script(folder_.file("run.sh"));
        script << "cd '" << folder_.path() << "'\n"
               << "stty -g > before\n"
               << "LC_ALL=C.UTF-8 sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " << PADLINK_TOOL << " monitor "
               << (devicePath.empty() ? device.path() : devicePath) << " --keys";
        for (const std::string& option : options)
            script << " '" << option << "'";
        script << "\necho $? > status.new && mv status.new status\n"
               << "stty -g > after.new && mv after.new after\n"
               << "exec sleep 100000\n";
        script.close();
        tmux_ = std::make_unique<Tmux>("sh '" + folder_.file("run.sh") + "'");
    }

    Tmux& tmux() { return *tmux_; }

    // Whether padlink put the pane's terminal in raw mode (waits for it).
    bool becameRaw()
    {
        return waitUntil(
            [&] {
                termios now{};
                return tmux_->paneSettings(now) && (now.c_lflag & (ICANON | ECHO | ISIG)) == 0 &&
                       (now.c_iflag & (ICRNL | IXON)) == 0;
            },
            kEventPatience);
    }

    // padlink's process id, once its script wrote it.
    pid_t pid()
    {
        waitUntil([&] { return !fileText(folder_.file("pid")).empty(); }, kEventPatience);
        return static_cast<pid_t>(std::stol("0" + fileText(folder_.file("pid"))));
    }

    // Whether padlink ended and the script took the settings after it.
    bool ended()
    {
        return waitUntil([&] { return !fileText(folder_.file("after")).empty(); }, kEventPatience);
    }
    std::string settingsBefore() { return fileText(folder_.file("before")); }
    std::string settingsAfter() { return fileText(folder_.file("after")); }
    std::string status() { return fileText(folder_.file("status")); }

    bool screenShows(const std::string& text)
    {
        return waitUntil([&] { return tmux_->screen().find(text) != std::string::npos; }, kEventPatience);
    }

    // Everything that reached the device, waiting until it holds `expected`.
    std::string receivedAtLeast(const std::string& expected)
    {
        std::string got;
        waitUntil(
            [&] {
                for (const uint8_t byte : device.drain())
                    got += static_cast<char>(byte);
                return got.size() >= expected.size();
            },
            kEventPatience);
        return got;
    }

    Pty device;

private:
    testsupport::TempDir folder_;
    std::unique_ptr<Tmux> tmux_;
};

class PadlinkKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::tmuxInstalled())
            GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    }
};

} // namespace

TEST_F(PadlinkKeys, EachKeyReachesTheDeviceAsTypedAndIncomingTextShowsAtOnce)
{
    KeysInAPane pane({"--show", "text"});
    ASSERT_TRUE(pane.becameRaw()) << pane.tmux().screen();
    ASSERT_TRUE(pane.screenShows("Ctrl-] then q quits")) << pane.tmux().screen();

    // No line end, and no local echo: the keys go out one by one.
    pane.tmux().type("ab");
    EXPECT_EQ(pane.receivedAtLeast("ab"), "ab");
    pane.tmux().sendKeys({"Tab"});
    EXPECT_EQ(pane.receivedAtLeast("\t"), "\t");
    pane.tmux().sendKeys({"Escape"});
    EXPECT_EQ(pane.receivedAtLeast("\x1b"), "\x1b");
    pane.tmux().sendKeys({"Up"});
    EXPECT_EQ(pane.receivedAtLeast("\x1b[A"), "\x1b[A");
    pane.tmux().sendKeys({"Enter"});
    EXPECT_EQ(pane.receivedAtLeast("\r"), "\r"); // the device decides what CR means
    pane.tmux().sendKeys({"C-c"}); // reaches the device, does not stop monitor
    EXPECT_EQ(pane.receivedAtLeast("\x03"), "\x03");
    pane.tmux().sendKeys({"C-]", "C-]"}); // the escape key twice sends it once
    pane.tmux().type("z");
    EXPECT_EQ(pane.receivedAtLeast("\x1d" "z"), "\x1d" "z");
    pane.tmux().sendKeys({"C-]", "x"}); // not a command: both go out
    EXPECT_EQ(pane.receivedAtLeast("\x1d" "x"), "\x1d" "x");
    EXPECT_TRUE(pane.screenShows("keys go out as typed")); // nothing typed was echoed over it

    pane.device.send("h\xc3\xa9llo w\xc3\xb6rld\n", 14); // the pane runs in a UTF-8 locale
    EXPECT_TRUE(pane.screenShows("h\xc3\xa9llo w\xc3\xb6rld")) << pane.tmux().screen();

    pane.tmux().sendKeys({"C-]", "q"});
    ASSERT_TRUE(pane.ended()) << pane.tmux().screen();
    EXPECT_EQ(pane.status(), "0\n") << pane.tmux().screen();
    EXPECT_EQ(pane.device.drain(), std::vector<uint8_t>{}); // the escape itself never went out
}

// The library's own lines show as they come, not only once monitor ends:
// here its note on a reopened port that a host killed earlier left in
// exclusive mode, which root takes.
TEST_F(PadlinkKeys, TheLibrarysMessagesShowAsTheyCome)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root takes a port left in exclusive mode";
    testsupport::TempDir folder;
    const std::string devicePath = folder.file("pad");
    std::unique_ptr<Pty> device = testsupport::plugInAt(devicePath);
    KeysInAPane pane({}, devicePath);
    ASSERT_TRUE(pane.becameRaw()) << pane.tmux().screen();
    std::filesystem::remove(devicePath); // the device goes away...
    ASSERT_TRUE(device->hangUp());
    ASSERT_TRUE(pane.screenShows("device gone")) << pane.tmux().screen();

    // ...and comes back left in exclusive mode, with nobody holding it.
    ASSERT_EQ(ioctl(device->slave(), TIOCEXCL), 0);
    device->closeSlave();
    std::filesystem::create_symlink(device->path(), devicePath);
    EXPECT_TRUE(pane.screenShows("left in exclusive mode")) << pane.tmux().screen();

    pane.tmux().sendKeys({"C-]", "q"});
    ASSERT_TRUE(pane.ended()) << pane.tmux().screen();
}

// A session's controlling terminal is not a serial port: monitor refuses it
// at once, named by path or as /dev/tty, says whose it is, and leaves the
// user's terminal as it was.
TEST_F(PadlinkKeys, MonitorRefusesTheControllingTerminalOfASession)
{
    testsupport::TempDir folder;
    std::ofstream script(folder.file("run.sh"));
    script << "cd '" << folder.path() << "'\n"
           << "stty -g > before\n"
           << "echo $$ > leader\n"
           << PADLINK_TOOL << " monitor \"$(tty)\" 2> byPath; echo $? > byPathStatus\n"
           << PADLINK_TOOL << " monitor /dev/tty 2> ownTty; echo $? > ownTtyStatus\n"
           << "stty -g > after.new && mv after.new after\n"
           << "exec sleep 100000\n";
    script.close();
    Tmux pane("sh '" + folder.file("run.sh") + "'");
    ASSERT_TRUE(waitUntil([&] { return !fileText(folder.file("after")).empty(); }, kEventPatience)) << pane.screen();
    std::string leader = fileText(folder.file("leader"));
    leader.pop_back(); // its line end
    const std::string session = "is the controlling terminal of session " + leader + " (sh";
    EXPECT_EQ(fileText(folder.file("byPathStatus")), "2\n");
    EXPECT_EQ(fileText(folder.file("ownTtyStatus")), "2\n");
    EXPECT_NE(fileText(folder.file("byPath")).find(pane.paneTerminal() + " " + session + "), a shell's or a person's window"),
              std::string::npos)
        << fileText(folder.file("byPath"));
    EXPECT_NE(fileText(folder.file("ownTty")).find("/dev/tty " + session + ", this very terminal)"), std::string::npos)
        << fileText(folder.file("ownTty"));
    EXPECT_EQ(fileText(folder.file("after")), fileText(folder.file("before")));
}

struct EndCase {
    const char* name;
    int signal;       // sent from outside with kill; 0: the escape keys
    bool deviceAway;  // the device hangs up first
};

void PrintTo(const EndCase& endCase, std::ostream* out)
{
    *out << endCase.name;
}

class PadlinkKeysEnd : public PadlinkKeys, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PadlinkKeysEnd, PutsTheTerminalBackAsItWas)
{
    KeysInAPane pane;
    ASSERT_TRUE(pane.becameRaw()) << pane.tmux().screen();
    ASSERT_NE(pane.settingsBefore(), "");
    const pid_t padlink = pane.pid();
    ASSERT_GT(padlink, 0);
    if (GetParam().deviceAway) {
        pane.device.closeMaster();
        ASSERT_TRUE(pane.screenShows("device gone")) << pane.tmux().screen();
        pane.tmux().type("lost"); // dropped, with a note
        ASSERT_TRUE(pane.screenShows("keys typed now are not sent")) << pane.tmux().screen();
    }
    if (GetParam().signal != 0)
        ASSERT_EQ(kill(padlink, GetParam().signal), 0);
    else
        pane.tmux().sendKeys({"C-]", "q"});

    ASSERT_TRUE(pane.ended()) << pane.tmux().screen();
    EXPECT_EQ(pane.settingsAfter(), pane.settingsBefore()) << pane.tmux().screen();
    if (GetParam().signal == 0) {
        EXPECT_EQ(pane.status(), "0\n") << pane.tmux().screen();
    }
    EXPECT_TRUE(pane.screenShows("monitor stopped")) << pane.tmux().screen(); // it ended by itself
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PadlinkKeysEnd,
    ::testing::Values(EndCase{"EscapeKeys", 0, false}, EndCase{"EscapeKeysWhileTheDeviceIsAway", 0, true},
                      EndCase{"Sigint", SIGINT, false}, EndCase{"Sigterm", SIGTERM, false},
                      EndCase{"Sighup", SIGHUP, false}, EndCase{"Sigquit", SIGQUIT, false},
                      EndCase{"SigtermWhileTheDeviceIsAway", SIGTERM, true}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });
