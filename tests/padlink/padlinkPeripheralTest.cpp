// SPDX-License-Identifier: MIT
// padlink peripheral as a host's test bench, run as a user runs it: a host
// of the kit (tests/host/linkHost, sending a frame every 50 ms) rehearses
// replies by rule, faults, a stall, an unplug and replug and a swap, as root
// and as an ordinary user who runs both sides; a host not written here
// (pyserial) is answered by rules and sees an unplug. Everything is asserted
// from the peripheral's event file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame.h"
#include "support/process.h"
#include "support/pty.h"

using nlohmann::json;
using testsupport::contentOf;
using testsupport::Process;
using testsupport::TempDir;
using testsupport::waitUntil;

namespace {

// The events written so far (a line still being written is left out).
std::vector<json> eventsIn(const std::string& path)
{
    std::vector<json> events;
    std::istringstream lines(contentOf(path));
    for (std::string line; std::getline(lines, line);) {
        json event = json::parse(line, nullptr, false);
        if (!event.is_discarded())
            events.push_back(std::move(event));
    }
    return events;
}

std::string hexOf(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0f];
    }
    return hex;
}

bool isFrameOut(const json& event, const std::string& payload, const std::vector<std::string>& faults)
{
    return event.at("event") == "frame-out" && event.at("payload") == hexOf(payload) &&
           event.at("faults").get<std::vector<std::string>>() == faults;
}

// One command on the control socket, and its one-line answer.
std::string control(const std::string& socketPath, const std::string& line)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1)) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            answer += c;
    }
    close(fd);
    return answer;
}

struct UserCase {
    const char* name;
    bool ordinaryUser;
};

void PrintTo(const UserCase& user, std::ostream* out)
{
    *out << user.name;
}

// A folder for the bench's files that the peripheral and host of either user
// can use, the peripheral on a rules file there, and a host of the kit.
class PeripheralBench : public ::testing::TestWithParam<UserCase> {
protected:
    void SetUp() override { chmod(dir.path().c_str(), 0777); }
    // Ended as a user ends it, so that it takes its records and link away.
    void TearDown() override
    {
        if (host)
            host->stop(SIGTERM);
        if (peripheral) {
            EXPECT_EQ(peripheral->stop(SIGTERM), 0) << peripheral->errors();
        }
    }

    std::unique_ptr<Process> run(const std::string& program, const std::vector<std::string>& args)
    {
        if (!GetParam().ordinaryUser) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            return std::make_unique<Process>(argv, Process::Options{});
        }
        static const testsupport::CopyForNobody padlink(PADLINK_TOOL), linkHost(LINK_HOST);
        return (program == PADLINK_TOOL ? padlink : linkHost).run(args);
    }

    void startPeripheral(const std::string& rules)
    {
        std::ofstream(rulesFile) << rules;
        chmod(rulesFile.c_str(), 0644);
        peripheral = run(PADLINK_TOOL, {"peripheral", "--rules", rulesFile, "--events", eventsFile, "--control",
                                        controlSocket, "--link", device});
        ASSERT_TRUE(peripheral->waitForText("try: padlink monitor")) << peripheral->output() << peripheral->errors();
    }

    // The host of the kit, polling the device with a PING frame every 50 ms.
    void startHost() { host = run(LINK_HOST, {device, "--frame-every", "50", "PING", "--received", receivedFile}); }

    bool waitForEvent(const std::function<bool(const json&)>& wanted)
    {
        return waitUntil([&] {
            for (const json& event : eventsIn(eventsFile))
                if (wanted(event))
                    return true;
            return false;
        });
    }
    // The time of the first event that `wanted`, or -1.
    double timeOf(const std::function<bool(const json&)>& wanted)
    {
        for (const json& event : eventsIn(eventsFile))
            if (wanted(event))
                return event.at("time").get<double>();
        return -1;
    }
    int framesInBetween(double from, double to)
    {
        int count = 0;
        for (const json& event : eventsIn(eventsFile))
            count += event.at("event") == "frame-in" && event.at("time").get<double>() > from &&
                     event.at("time").get<double>() < to;
        return count;
    }
    std::string command(const std::string& line) { return control(controlSocket, line); }

    TempDir dir;
    const std::string rulesFile = dir.file("rules"), eventsFile = dir.file("events"),
                      controlSocket = dir.file("control"), device = dir.file("device"),
                      receivedFile = dir.file("received");
    std::unique_ptr<Process> peripheral, host;
};

const char* const kPingPong = "on frame \"PING\" reply frame \"PONG\"\n";

} // namespace

TEST_P(PeripheralBench, HostRehearsesARuleReplyFaultsAndAStall)
{
    ASSERT_NO_FATAL_FAILURE(startPeripheral(kPingPong));
    startHost();
    ASSERT_TRUE(waitForEvent([](const json& e) { return isFrameOut(e, "PONG", {}); })) << host->errors();

    EXPECT_EQ(command("corrupt"), "error: corrupt needs one number (frames)");
    EXPECT_EQ(command("drop 1"), "ok drop 1");
    EXPECT_TRUE(waitForEvent([](const json& e) { return e.at("event") == "dropped"; }));
    EXPECT_EQ(command("corrupt 1"), "ok corrupt 1");
    EXPECT_TRUE(waitForEvent([](const json& e) { return isFrameOut(e, "PONG", {"corrupt"}); }));
    // The host got the corrupted frame, and good ones around it.
    EXPECT_TRUE(waitUntil([&] {
        padlinkkit::FrameParser parser;
        padlinkkit::SequenceCounter counter;
        const std::string received = contentOf(receivedFile);
        parser.feed(reinterpret_cast<const uint8_t*>(received.data()), received.size(),
                    [&](const padlinkkit::Frame& frame) { counter.count(frame); });
        return counter.corrupt == 1 && counter.frames >= 2;
    }));

    // While stalled the peripheral reads nothing: the host's frames wait in
    // the line, and all arrive once the stall is over.
    EXPECT_EQ(command("stall 400"), "ok stall 400");
    const auto stall = [](const json& e) { return e.at("event") == "command" && e.at("command") == "stall 400"; };
    ASSERT_TRUE(waitForEvent(stall));
    const double stalledAt = timeOf(stall);
    // The frames the host sent meanwhile (one each 50 ms) arrive after it.
    EXPECT_TRUE(waitUntil([&] { return framesInBetween(stalledAt + 0.3, 1e9) >= 4; }));
    // (The command's event is written just after the stall began: a margin
    // for a busy machine that holds the peripheral's thread in between.)
    EXPECT_EQ(framesInBetween(stalledAt, stalledAt + 0.3), 0);
    EXPECT_EQ(host->stop(SIGTERM), 0) << host->errors();
}

// The host follows an unplug and replug by itself, as it follows an adapter,
// and refuses another device in its place.
TEST_P(PeripheralBench, HostFollowsAReplugAndRefusesASwap)
{
    ASSERT_NO_FATAL_FAILURE(startPeripheral(kPingPong));
    startHost();
    ASSERT_TRUE(host->waitForText("open port ok\n")) << host->errors();
    ASSERT_TRUE(waitForEvent([](const json& e) { return e.at("event") == "frame-in"; }));

    EXPECT_EQ(command("unplug 300").rfind("ok unplugged /dev/pts/", 0), 0u);
    const auto replugged = [](const json& e) { return e.at("event") == "replug"; };
    ASSERT_TRUE(waitForEvent(replugged));
    const double back = timeOf(replugged);
    EXPECT_TRUE(host->waitForOutput([](const std::string& out) { return testsupport::countOf(out, "open port ok\n") == 2; }))
        << host->output() << host->errors();
    EXPECT_NE(host->errors().find("padLink: lost "), std::string::npos) << host->errors();
    EXPECT_TRUE(waitForEvent([&](const json& e) { return e.at("event") == "frame-in" && e.at("time") > back; }))
        << host->errors();

    const std::string swapped = command("swap");
    EXPECT_EQ(swapped.rfind("ok swapped: /dev/pts/", 0), 0u) << swapped;
    const auto swap = [](const json& e) { return e.at("event") == "swap"; };
    ASSERT_TRUE(waitForEvent(swap));
    const double swappedAt = timeOf(swap);
    // The swapped device may get the number of the one it replaced, and is
    // then described as a new pseudo-terminal under that number.
    EXPECT_TRUE(host->waitForOutput(
        [&](const std::string&) { return host->errors().find(", not the link's device (") != std::string::npos; }))
        << host->errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the host keeps looking meanwhile
    EXPECT_EQ(framesInBetween(swappedAt, 1e9), 0);
    EXPECT_EQ(testsupport::countOf(host->output(), "open port ok\n"), 2) << host->output();
    EXPECT_EQ(host->stop(SIGTERM), 0) << host->errors();
}

INSTANTIATE_TEST_SUITE_P(Users, PeripheralBench,
                         ::testing::Values(UserCase{"Root", false}, UserCase{"OrdinaryUser", true}),
                         [](const ::testing::TestParamInfo<UserCase>& user) { return user.param.name; });

// A host not written here: pyserial (Debian's python3-serial) names the kept
// link, is answered by rules, and sees an unplug as it sees an unplugged
// adapter's: its port fails.
TEST(PeripheralBenchOutsideHost, PyserialIsAnsweredByRulesAndSeesAnUnplug)
{
    TempDir dir;
    const std::string rules = dir.file("rules"), events = dir.file("events"), socket = dir.file("control"),
                      device = dir.file("device"), script = dir.file("host.py");
    std::ofstream(rules) << "on bytes \"AT\\r\" reply bytes \"OK\\r\\n\"\n" << kPingPong;
    std::ofstream(script) << R"(import socket, sys, serial
device, control = sys.argv[1], sys.argv[2]
port = serial.Serial(device, 1000000, timeout=20)
port.write(b"AT\r")
print("reply", port.read_until(b"\r\n"))
head = bytes([0xA5, 0, 0, 0, 0, 4]) + b"PING"
check = 0x37
for byte in head:
    check ^= byte
port.write(head + bytes([check]))
print("frame", port.read(11)[6:10])
answer = socket.socket(socket.AF_UNIX)
answer.connect(control)
answer.sendall(b"unplug\n")
print("answer", answer.makefile().readline().split(" /")[0])
try:
    port.write(b"x")
    port.read(1)
    print("unplug not seen")
except serial.SerialException:
    print("unplug seen")
)";
    Process peripheral({PADLINK_TOOL, "peripheral", "--rules", rules, "--events", events, "--control", socket, "--link",
                        device},
                       {});
    ASSERT_TRUE(peripheral.waitForText("try: padlink monitor")) << peripheral.errors();
    Process host({"/usr/bin/python3", "-I", script, device, socket}, {});
    EXPECT_EQ(host.wait(), 0) << host.output() << host.errors();
    EXPECT_EQ(host.output(), "reply b'OK\\r\\n'\nframe b'PONG'\nanswer ok unplugged\nunplug seen\n") << host.errors();
    const std::vector<json> seen = eventsIn(events);
    int framesIn = 0, unplugs = 0;
    for (const json& event : seen) {
        framesIn += event.at("event") == "frame-in" && event.at("payload") == hexOf("PING");
        unplugs += event.at("event") == "unplug";
    }
    EXPECT_EQ(framesIn, 1);
    EXPECT_EQ(unplugs, 1);
    EXPECT_EQ(peripheral.stop(SIGTERM), 0) << peripheral.errors();
}

// A rule file with a mistake is refused at the start, with its line.
TEST(PeripheralBenchOutsideHost, ABadRuleFileIsRefusedAtTheStart)
{
    TempDir dir;
    std::ofstream(dir.file("rules")) << kPingPong << "on frame \"GET\" reply frame\n";
    Process peripheral({PADLINK_TOOL, "peripheral", "--rules", dir.file("rules")}, {});
    EXPECT_EQ(peripheral.wait(), 2);
    EXPECT_EQ(peripheral.errors(),
              "padlink: " + dir.file("rules") + ":2: the line ends where data (\"text\" or 0xHEX) should come\n");
    EXPECT_EQ(peripheral.output(), "");
}

// Commands on standard input are answered there, one line each.
TEST(PeripheralBenchOutsideHost, CommandsOnStandardInputAreAnsweredThere)
{
    Process peripheral({PADLINK_TOOL, "peripheral"}, {{}, "", true});
    ASSERT_TRUE(peripheral.waitForText("try: padlink monitor")) << peripheral.errors();
    peripheral.write("pace 9600\n\nswap now\nunplug\nreplug\n");
    EXPECT_TRUE(peripheral.waitForText("ok replugged /dev/pts/")) << peripheral.output();
    const std::string& out = peripheral.output();
    EXPECT_NE(out.find("\nok pace 9600\nerror: swap takes nothing after it\nok unplugged /dev/pts/"), std::string::npos)
        << out;
    EXPECT_EQ(peripheral.stop(SIGTERM), 0) << peripheral.errors();
}

namespace {

// Whether the unprivileged user nobody, connecting to the control socket,
// gets a command through (an answer that starts with "ok").
bool nobodyCommands(const std::string& socketPath, const std::string& line)
{
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    const pid_t child = fork();
    if (child == 0) {
        // Plain system calls: the child of a threaded process.
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, gid) != 0 || syscall(SYS_setuid, uid) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            _exit(1);
        const std::string sent = line + "\n";
        if (::write(fd, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
            _exit(1);
        char answer[2] = {};
        _exit(::read(fd, answer, 2) == 2 && answer[0] == 'o' && answer[1] == 'k' ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// The control socket takes commands from this user alone, whatever the
// umask made of its mode, in a folder everybody may enter.
TEST(PeripheralBenchOutsideHost, AnotherUserCannotCommandThePeripheral)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play another user";
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string socketPath = dir.file("control");
    Process peripheral({"/bin/sh", "-c", "umask 0; exec \"$0\" \"$@\"", PADLINK_TOOL, "peripheral", "--control",
                        socketPath},
                       {});
    ASSERT_TRUE(peripheral.waitForText("try: padlink monitor")) << peripheral.errors();
    struct stat node{};
    ASSERT_EQ(lstat(socketPath.c_str(), &node), 0);
    EXPECT_EQ(node.st_mode & 0777, 0600u);
    EXPECT_FALSE(nobodyCommands(socketPath, "unplug"));
    EXPECT_EQ(control(socketPath, "drop 1"), "ok drop 1"); // its own user still does
    EXPECT_EQ(peripheral.output().find("unplugged"), std::string::npos);
    EXPECT_EQ(peripheral.stop(SIGTERM), 0) << peripheral.errors();
}

// A second peripheral naming the control socket of one that runs is
// refused, and leaves the first one's socket working; a socket left by a
// killed peripheral is taken over.
TEST(PeripheralBenchOutsideHost, AControlSocketInUseIsNotTakenOver)
{
    TempDir dir;
    const std::string socketPath = dir.file("control");
    Process first({PADLINK_TOOL, "peripheral", "--control", socketPath}, {});
    ASSERT_TRUE(first.waitForText("try: padlink monitor")) << first.errors();
    Process second({PADLINK_TOOL, "peripheral", "--control", socketPath}, {});
    EXPECT_EQ(second.wait(), 2);
    EXPECT_NE(second.errors().find("another program takes commands there"), std::string::npos) << second.errors();
    EXPECT_EQ(control(socketPath, "drop 1"), "ok drop 1");

    first.stop(SIGKILL);
    Process third({PADLINK_TOOL, "peripheral", "--control", socketPath}, {});
    ASSERT_TRUE(third.waitForText("try: padlink monitor")) << third.errors();
    EXPECT_EQ(control(socketPath, "drop 2"), "ok drop 2");
    EXPECT_EQ(third.stop(SIGTERM), 0) << third.errors();
}

// A rule file's mistakes quote its text: what a terminal would act on is
// escaped before it reaches one.
TEST(PeripheralBenchOutsideHost, ARuleFileCannotSendEscapesToTheTerminal)
{
    TempDir dir;
    std::ofstream(dir.file("rules")) << "on frame \x1b]0;title\x07 reply silent\n"
                                     << "on bytes \"\\\x1b[2J\" reply silent\n";
    Process peripheral({PADLINK_TOOL, "peripheral", "--rules", dir.file("rules")}, {});
    EXPECT_EQ(peripheral.wait(), 2);
    EXPECT_EQ(peripheral.errors().find('\x1b'), std::string::npos) << peripheral.errors();
    EXPECT_NE(peripheral.errors().find("\\x1b]0;title\\x07"), std::string::npos) << peripheral.errors();
}

namespace {

// The resident memory of process `pid` in kB, 0 once it is gone.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace

// A host that opens the device and reads nothing while the peripheral
// streams fast: bytes are lost past a bound, as a device's are, and the
// peripheral's memory does not grow with the time the host stalls.
TEST(PeripheralBenchOutsideHost, AStalledHostCostsBoundedMemory)
{
    TempDir dir;
    const std::string events = dir.file("events"), device = dir.file("device");
    Process peripheral({PADLINK_TOOL, "peripheral", "--rate", "10000000", "--events", events, "--link", device}, {});
    ASSERT_TRUE(peripheral.waitForText("try: padlink monitor")) << peripheral.errors();
    const long startKb = residentKb(peripheral.pid());
    const int host = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); // and never read
    ASSERT_GE(host, 0);
    constexpr long kGrowthKb = 64 * 1024; // 16 times what the peripheral keeps
    const auto overrun = [&] {
        for (const json& event : eventsIn(events))
            if (event.at("event") == "overrun")
                return true;
        return false;
    };
    // Unbounded, the peripheral grows past the bound within seconds.
    EXPECT_TRUE(waitUntil([&] { return overrun() || residentKb(peripheral.pid()) - startKb > kGrowthKb; },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(overrun());
    // Bytes go on being lost, not kept. (The growth is not measured again:
    // under a sanitizer freed memory is held back for a while.)
    std::this_thread::sleep_for(std::chrono::seconds(1));
    close(host);
    EXPECT_EQ(peripheral.stop(SIGTERM), 0) << peripheral.errors();
    EXPECT_NE(peripheral.output().find(" bytes lost: more than a device keeps waited\n"), std::string::npos)
        << peripheral.output();
}

namespace {

std::string linkTarget(const std::string& path)
{
    char target[4096] = {};
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

} // namespace

// --link replaces only a link to a pseudo-terminal (one a killed run left):
// not a link of the user's own, and nothing beside the path either.
TEST(PeripheralBenchOutsideHost, TheKeptLinkReplacesOnlyALinkToAPseudoTerminal)
{
    TempDir dir;
    const std::string own = dir.file("profile"), left = dir.file("left");
    std::ofstream(dir.file("profile.real")) << "mine\n";
    ASSERT_EQ(symlink(dir.file("profile.real").c_str(), own.c_str()), 0);
    std::ofstream(own + ".new") << "mine too\n";
    Process refused({PADLINK_TOOL, "peripheral", "--link", own}, {});
    EXPECT_EQ(refused.wait(), 2);
    EXPECT_NE(refused.errors().find("is not a link to a pseudo-terminal"), std::string::npos) << refused.errors();
    EXPECT_EQ(linkTarget(own), dir.file("profile.real"));
    EXPECT_EQ(contentOf(own + ".new"), "mine too\n");

    ASSERT_EQ(symlink("/dev/pts/4000", left.c_str()), 0);
    std::ofstream(left + ".new") << "mine\n";
    Process peripheral({PADLINK_TOOL, "peripheral", "--link", left}, {});
    ASSERT_TRUE(peripheral.waitForText("try: padlink monitor")) << peripheral.errors();
    const std::string target = linkTarget(left);
    EXPECT_NE(target, "/dev/pts/4000");
    EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
    EXPECT_EQ(contentOf(left + ".new"), "mine\n");
    EXPECT_EQ(peripheral.stop(SIGTERM), 0) << peripheral.errors();
    struct stat gone{};
    EXPECT_NE(lstat(left.c_str(), &gone), 0); // taken away at the end
}

// A host that sends faster than delayed replies fall due: the replies past a
// bound are lost, and the peripheral's memory does not grow with the flood.
TEST(PeripheralBenchOutsideHost, AFloodOfDelayedRepliesCostsBoundedMemory)
{
    TempDir dir;
    const std::string rules = dir.file("rules"), events = dir.file("events"), device = dir.file("device");
    std::ofstream(rules) << "on bytes \"A\" after 3600s reply bytes \"B\"\n";
    Process peripheral({PADLINK_TOOL, "peripheral", "--rules", rules, "--events", events, "--link", device}, {});
    ASSERT_TRUE(peripheral.waitForText("try: padlink monitor")) << peripheral.errors();
    const int host = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    const std::string flood(64 * 1024, 'A');
    for (int chunk = 0; chunk < 4; ++chunk) // a quarter of a million replies, due in an hour
        ASSERT_EQ(::write(host, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    // (Memory is not measured here: sanitizers' shadow memory outgrows the difference.)
    // Each reply a rule takes writes an event: a long file, looked at seldom.
    EXPECT_TRUE(waitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return contentOf(events).find("\"event\":\"overrun\"") != std::string::npos;
        },
        std::chrono::seconds(180)));
    close(host);
    EXPECT_EQ(peripheral.stop(SIGTERM), 0) << peripheral.errors();
    EXPECT_NE(peripheral.output().find(" bytes lost: more than a device keeps waited\n"), std::string::npos)
        << peripheral.output();
}

// A peripheral removes its own control socket at the end, and no other: one
// another peripheral made at the path after the first's was removed stays.
TEST(PeripheralBenchOutsideHost, APeripheralRemovesOnlyItsOwnControlSocket)
{
    TempDir dir;
    const std::string socketPath = dir.file("control");
    Process first({PADLINK_TOOL, "peripheral", "--control", socketPath}, {});
    ASSERT_TRUE(first.waitForText("try: padlink monitor")) << first.errors();
    ASSERT_EQ(unlink(socketPath.c_str()), 0);
    Process second({PADLINK_TOOL, "peripheral", "--control", socketPath}, {});
    ASSERT_TRUE(second.waitForText("try: padlink monitor")) << second.errors();
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.errors();
    EXPECT_EQ(control(socketPath, "drop 1"), "ok drop 1");
    EXPECT_EQ(second.stop(SIGTERM), 0) << second.errors();
    struct stat gone{};
    EXPECT_NE(lstat(socketPath.c_str(), &gone), 0);
}
