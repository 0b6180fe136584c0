// SPDX-License-Identifier: MIT
// padlink peripheral as a host's test bench, run as a user runs it: a host
// of the kit (tests/host/linkHost, sending a frame every 50 ms) rehearses
// replies by rule, faults, a stall, an unplug and replug and a swap, as root
// and as an ordinary user who runs both sides; a host not written here
// (pyserial) is answered by rules and sees an unplug. Everything is asserted
// from the peripheral's event file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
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
using testsupport::Process;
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

// The events written so far (a line still being written is left out).
std::vector<json> eventsIn(const std::string& path)
{
    std::vector<json> events;
    std::istringstream lines(fileText(path));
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
        const std::string received = fileText(receivedFile);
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
    EXPECT_TRUE(host->waitForOutput(
        [&](const std::string&) { return host->errors().find(" is now another device") != std::string::npos; }))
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
