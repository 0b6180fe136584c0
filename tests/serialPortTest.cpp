// SPDX-License-Identifier: MIT
// SerialPort against real pseudo-terminals: messages, line settings, I/O and
// lifecycle; plus the speed conversion and the port listing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "padLink/serialPort.h"
#include "support/capture.h"
#include "support/kernelSpeed.h"
#include "support/privateMounts.h"
#include "support/pty.h"

using testsupport::Pty;
using testsupport::StderrCapture;
using testsupport::StdoutCapture;

namespace {

// Copies the defaults and changes only the speed, so a test differs from defaultOptions just where
// it says so. With no argument the line runs at 115200 instead of the default 9600.
SerialPort::OpenOptions rawOptions(SerialPort::BaudRate speed = SerialPort::Baud115200)
{
    SerialPort::OpenOptions options = SerialPort::defaultOptions;
    options.speed = speed;
    return options;
}

// Terminal settings belong to the terminal, not to one descriptor, so reading them through
// pty.slave() shows what SerialPort set through its own descriptor. The record starts zeroed, so
// no field is indeterminate if tcgetattr fails.
termios settingsOf(int fd)
{
    termios now{};
    tcgetattr(fd, &now);
    return now;
}

speed_t outputSpeedOf(int fd)
{
    const termios now = settingsOf(fd);
    return cfgetospeed(&now);
}

} // namespace

// A failed open is reported on stdout and leaves the object usable: isOpen() is false, and read
// and write return -1.
TEST(SerialPortOpen, MissingDeviceReportsFailureAndStaysClosed)
{
    // The capture has to exist before the port, because the constructor already opens the device
    // and prints the message.
    StdoutCapture out;
    SerialPort port("/dev/no-such-tty", SerialPort::defaultOptions);
    EXPECT_EQ(out.text(), "open port is failed, address: /dev/no-such-tty\n");
    EXPECT_FALSE(port.isOpen());
    char byte = 0;
    EXPECT_EQ(port.read(&byte, 1), -1);
    EXPECT_EQ(port.write(&byte, 1), -1);
}

// With openOnConstruct off the constructor only stores the path and options. It prints nothing,
// and I/O returns -1 until open() without arguments uses what was stored.
TEST(SerialPortOpen, DeferredOpenTouchesNothing)
{
    Pty pty;
    SerialPort::OpenOptions options = rawOptions();
    options.openOnConstruct = false;
    StdoutCapture out;
    SerialPort port(pty.path(), options);
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(port.isOpen());
    char byte = 'x';
    EXPECT_EQ(port.read(&byte, 1), -1);
    EXPECT_EQ(port.write(&byte, 1), -1);
    EXPECT_TRUE(port.open());
    EXPECT_EQ(out.text(), "open port ok\n");
    port.close();
}

// In a process that closed standard streams, the port must not take one of
// their numbers: "open port ok" and all the process prints would reach the
// device. Nor may programs the process starts inherit the port.
TEST(SerialPortOpen, DescriptorStaysAboveTheStandardStreamsAndIsClosedOnExec)
{
    // open() hands out the lowest free number. With 1 and 2 closed that is 1, and with all three
    // closed it is 0, so both starting points are tried.
    for (const std::vector<int>& closed : {std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
        Pty pty;
        // The streams are closed in a forked child, so the test runner keeps its own. The Pty is
        // made before the fork, which lets the parent read what the child writes.
        const pid_t child = fork();
        if (child == 0) {
            for (int fd : closed)
                close(fd);
            SerialPort port(pty.path(), rawOptions());
            // Each check adds its own bit, so one exit status can report several failures: 10, for
            // instance, means 2 and 8 together.
            int failures = port.isOpen() ? 0 : 1;
            // F_GETFD fails on a number that is not open, so -1 is the good result here: the
            // numbers closed above must still be closed after the port has opened.
            for (int fd : closed)
                failures |= fcntl(fd, F_GETFD) == -1 ? 0 : 2;
            // The port's descriptor number is not asked from the port but searched for: each
            // /proc/self/fd link that leads to the pty's path is taken as the port's.
            bool found = false;
            for (int fd = 3; fd < 64; ++fd) {
                // readlink does not terminate its result. The zeroed array, with one byte held
                // back from the size, does that.
                char target[64] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                // The test's own slave descriptor leads to the same path and was inherited through
                // the fork, so it has to be skipped or it would be taken for the port.
                if (fd == pty.slave() || readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
                    pty.path() != target)
                    continue;
                found = true;
                failures |= (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 0 : 4;
            }
            failures |= found ? 0 : 8;
            port.write("AB", 2);
            // _exit leaves at once, without returning into the test runner or running destructors
            // in the child.
            _exit(failures);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not open, 2: took a standard number, 4: not close-on-exec, "
                                             "8: not found above 2; closed: " << closed.size();
        const std::vector<uint8_t> received = pty.receive(2);
        // receive(2) may stop at the two expected bytes. The short wait and the drain collect
        // anything beyond them, so a stray "open port ok" on the device would make the joined text
        // differ from "AB".
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<uint8_t> rest = pty.drain();
        EXPECT_EQ(std::string(received.begin(), received.end()) + std::string(rest.begin(), rest.end()), "AB");
    }
}

TEST(SerialPortOpen, NonTerminalNodeStillOpensWithoutASettingsComplaint)
{
    // tmpfile gives a file without a lasting name, so it is reached through its /proc/self/fd
    // link. That link works only while the file is open, which is why fclose comes after the loop.
    std::FILE* regular = std::tmpfile();
    const std::string regularPath = "/proc/self/fd/" + std::to_string(fileno(regular));
    for (const std::string& path : {std::string("/dev/null"), regularPath}) {
        StdoutCapture out;
        StderrCapture err;
        SerialPort port(path, SerialPort::defaultOptions);
        EXPECT_TRUE(port.isOpen()) << path;
        EXPECT_EQ(out.text(), "open port ok\n") << path;
        EXPECT_EQ(err.text(), "") << path; // nothing to read back from a non-terminal
        port.close();
    }
    std::fclose(regular);
}

TEST(SerialPortOpen, TerminalThatTakesTheSettingsOpensQuietly)
{
    Pty pty;
    StderrCapture err;
    SerialPort port(pty.path(), rawOptions(SerialPort::Baud1000000));
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(outputSpeedOf(pty.slave()), static_cast<speed_t>(B1000000));
    EXPECT_EQ(err.text(), "");
    port.close();
}

// The open overload that takes a path and options returns true and gives a working descriptor, yet
// isOpen() stays false. After this overload the return value is what tells success, and close() is
// still called at the end.
TEST(SerialPortOpen, DirectOpenDoesNotRecordStateButDescriptorWorks)
{
    Pty pty;
    SerialPort port(pty.path(), rawOptions());
    port.close();
    port.close(); // a second close is harmless
    EXPECT_FALSE(port.isOpen());
    ASSERT_TRUE(port.open(pty.path(), rawOptions()));
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.write("hi", 2), 2);
    EXPECT_EQ(pty.receive(2), (std::vector<uint8_t>{'h', 'i'}));
    port.close();
}

// VMIN 5 with VTIME 50 (5 seconds) would make a blocking read on an empty line wait for a first
// byte without limit. An immediate -1 with EAGAIN shows that the descriptor is non-blocking and
// that these two values do not delay it.
TEST(SerialPortIo, EmptyLineReadsEagainAtOnceWhateverVminAndVtime)
{
    Pty pty;
    SerialPort::OpenOptions options = rawOptions();
    options.minReadChars = 5;
    options.readTimeoutTenths = 50;
    SerialPort port(pty.path(), options);
    char buffer[16];
    // Cleared first, so that an EAGAIN left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(port.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    port.close();
}

// Sending all 256 values includes carriage return, newline, XON and XOFF, which a line with
// canonical mode, output processing or software flow control could alter or swallow.
TEST(SerialPortIo, AllByteValuesPassUnchangedBothWays)
{
    Pty pty;
    SerialPort port(pty.path(), rawOptions(SerialPort::Baud1000000));
    const std::vector<uint8_t> bytes = testsupport::allByteValues();

    ASSERT_EQ(port.write(bytes.data(), 256), 256);
    EXPECT_EQ(pty.receive(256), bytes);

    pty.send(bytes);
    std::vector<uint8_t> got;
    // A read may bring only part of the data, or -1 while nothing has arrived, so the pieces are
    // gathered until 256 bytes are there. The result of the wait needs no check, since the
    // comparison below fails on missing, extra or changed bytes.
    testsupport::waitUntil([&] {
        uint8_t chunk[512];
        const int n = port.read(chunk, sizeof chunk);
        if (n > 0)
            got.insert(got.end(), chunk, chunk + n);
        return got.size() >= 256;
    });
    EXPECT_EQ(got, bytes);
    port.close();
}

TEST(SerialPortIo, ConcurrentReadAndWriteNeverFail)
{
    Pty pty;
    SerialPort port(pty.path(), rawOptions());
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread reader([&] {
        char buffer[256];
        // The loop spins on the non-blocking read. A result of -1 usually just means an empty
        // line, so only positive counts are added.
        while (!stop) {
            const int n = port.read(buffer, sizeof buffer);
            if (n > 0)
                received += n;
        }
    });
    const std::string message(64, 'z');
    long sent = 0;
    for (int i = 0; i < 200; ++i) {
        const int n = port.write(message.data(), static_cast<int>(message.size()));
        if (n > 0)
            sent += n;
        pty.send(message.data(), message.size());
        // Empties what the port has written, so that the pty's buffer does not fill up over the
        // 200 rounds.
        pty.drain();
    }
    // The reader is stopped only after all 200 * 64 = 12800 bytes have arrived. Setting stop
    // earlier could leave bytes unread and the count short.
    ASSERT_TRUE(testsupport::waitUntil([&] { return received == 200L * 64; }));
    stop = true;
    reader.join();
    EXPECT_GT(sent, 0);
    port.close();
}

TEST(SerialPortSettings, RawLineClearsFlowControlAndCanonicalMode)
{
    Pty pty;
    // Switches on the flags that opening must clear, so the zeros checked below are the port's
    // work and not the pty's starting state. CREAD and CLOCAL are also set, but those two must
    // survive the open.
    termios before = settingsOf(pty.slave());
    before.c_cflag |= CRTSCTS | CREAD | CLOCAL;
    before.c_iflag |= IXON;
    before.c_lflag |= ICANON | ECHO;
    tcsetattr(pty.slave(), TCSANOW, &before);

    SerialPort port(pty.path(), rawOptions(SerialPort::Baud1000000));
    const termios after = settingsOf(pty.slave());
    EXPECT_EQ(after.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(after.c_iflag & IXON, 0u);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), before.c_cflag & (CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1000000));
    port.close();
}

// One row of the table: adjust changes the default options, and the expected bits are compared
// under their mask. A mask of 0 with an expected 0 switches that comparison off, as in the rows
// that concern only the other flag word.
struct SettingsCase {
    const char* name;
    void (*adjust)(SerialPort::OpenOptions&);
    tcflag_t cflagMask;
    tcflag_t cflagExpected;
    tcflag_t iflagMask;
    tcflag_t iflagExpected;
    cc_t vmin;
    cc_t vtime;
};

class SerialPortSettingsTable : public ::testing::TestWithParam<SettingsCase> {};

// The record filled by termiosOptions is checked instead of the terminal's settings, because
// Linux's pty driver forces eight data bits and no parity, which would hide the character size and
// parity cases.
TEST_P(SerialPortSettingsTable, RecordCarriesTheRequestedLine)
{
    const SettingsCase& c = GetParam();
    Pty pty;
    SerialPort::OpenOptions options = rawOptions(SerialPort::Baud9600);
    options.openOnConstruct = false;
    c.adjust(options);
    SerialPort port(pty.path(), options);
    ASSERT_TRUE(port.open());
    // Starts zeroed, so the bits found afterwards come from termiosOptions and not from leftover
    // memory.
    termios record{};
    port.termiosOptions(record, options);
    EXPECT_EQ(record.c_cflag & c.cflagMask, c.cflagExpected);
    EXPECT_EQ(record.c_iflag & c.iflagMask, c.iflagExpected);
    EXPECT_EQ(record.c_cc[VMIN], c.vmin);
    EXPECT_EQ(record.c_cc[VTIME], c.vtime);
    EXPECT_EQ(cfgetispeed(&record), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&record), static_cast<speed_t>(B9600));
    port.close();
}

using O = SerialPort::OpenOptions;
// Several rows feed values outside the enums and pin the fallback: size 9 gives eight bits, stop
// mode 2 one stop bit, parity 2 even parity. VMIN and VTIME hold one byte each, so 256 becomes 0
// and 300 becomes 300 - 256 = 44. The row names become test names, so they must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialPortSettingsTable,
    ::testing::Values(
        SettingsCase{"Defaults", [](O&) {}, CSIZE | CSTOPB | PARENB, CS8, IXON | IXOFF | IXANY, 0, 0, 50},
        SettingsCase{"FiveBits", [](O& o) { o.charSize = SerialPort::CharSize5; }, CSIZE, CS5, 0, 0, 0, 50},
        SettingsCase{"SevenBits", [](O& o) { o.charSize = SerialPort::CharSize7; }, CSIZE, CS7, 0, 0, 0, 50},
        SettingsCase{"OutOfRangeSizeIsEightBits", [](O& o) { o.charSize = static_cast<SerialPort::CharSize>(9); }, CSIZE, CS8, 0, 0, 0, 50},
        SettingsCase{"TwoStopBits", [](O& o) { o.stopBitMode = SerialPort::TwoStopBits; }, CSTOPB, CSTOPB, 0, 0, 0, 50},
        SettingsCase{"StopModeTwoIsOneStopBit", [](O& o) { o.stopBitMode = static_cast<SerialPort::StopBitMode>(2); }, CSTOPB, 0, 0, 0, 0, 50},
        SettingsCase{"EvenParity", [](O& o) { o.parity = SerialPort::ParityEven; }, PARENB | PARODD, PARENB, 0, 0, 0, 50},
        SettingsCase{"OddParity", [](O& o) { o.parity = SerialPort::ParityOdd; }, PARENB | PARODD, PARENB | PARODD, 0, 0, 0, 50},
        SettingsCase{"ParityTwoIsEven", [](O& o) { o.parity = static_cast<SerialPort::ParityMode>(2); }, PARENB | PARODD, PARENB, 0, 0, 0, 50},
        SettingsCase{"SoftwareFlow", [](O& o) { o.softFlowOutput = o.softFlowInput = o.restartOnAnyChar = true; }, 0, 0, IXON | IXOFF | IXANY, IXON | IXOFF | IXANY, 0, 50},
        SettingsCase{"ReadLimitsKeepLowEightBits", [](O& o) { o.minReadChars = 256; o.readTimeoutTenths = 300; }, 0, 0, 0, 0, 0, 44}),
    [](const ::testing::TestParamInfo<SettingsCase>& param) { return std::string(param.param.name); });

// setSerialPortBaudRate changes only the stored options. The open line stays at 9600, and close()
// followed by open() applies 115200.
TEST(SerialPortSettings, NewSpeedTakesEffectOnlyAtNextOpen)
{
    Pty pty;
    SerialPort port(pty.path(), rawOptions(SerialPort::Baud9600));
    port.setSerialPortBaudRate(SerialPort::Baud115200);
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(outputSpeedOf(pty.slave()), static_cast<speed_t>(B9600));
    port.close();
    ASSERT_TRUE(port.open());
    EXPECT_EQ(outputSpeedOf(pty.slave()), static_cast<speed_t>(B115200));
    port.close();
}

TEST(SerialPortOptions, ComparisonCoversEveryField)
{
    const O base = SerialPort::defaultOptions;
    O copy = SerialPort::defaultOptions;
    EXPECT_TRUE(base == copy);
    EXPECT_FALSE(base != copy);

    // Each entry changes one field to a value other than its default, such as 51 against 50. A
    // field added to OpenOptions needs an entry here, or a comparison that leaves it out would go
    // unnoticed.
    const std::vector<void (*)(O&)> changes = {
        [](O& o) { o.openOnConstruct = false; }, [](O& o) { o.speed = SerialPort::Baud50; },
        [](O& o) { o.charSize = SerialPort::CharSize7; }, [](O& o) { o.stopBitMode = SerialPort::TwoStopBits; },
        [](O& o) { o.parity = SerialPort::ParityOdd; }, [](O& o) { o.softFlowOutput = true; },
        [](O& o) { o.softFlowInput = true; }, [](O& o) { o.restartOnAnyChar = true; },
        [](O& o) { o.minReadChars = 1; }, [](O& o) { o.readTimeoutTenths = 51; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        O changed = base;
        changes[i](changed);
        // Both operators are checked, and the index is printed because the lambdas have no names:
        // "field 4" is the parity entry, counting from 0.
        EXPECT_TRUE(base != changed) << "field " << i;
        EXPECT_FALSE(base == changed) << "field " << i;
    }
}

TEST(SerialPortOptions, DefaultsAreNineSixHundredEightNOne)
{
    const O& d = SerialPort::defaultOptions;
    EXPECT_TRUE(d.openOnConstruct);
    // 13 is the Linux termios code for 9600 baud. The literal is used because the value of B9600
    // depends on the C library.
    EXPECT_EQ(d.speed, 13u);
    EXPECT_EQ(d.charSize, SerialPort::CharSize8);
    EXPECT_EQ(d.stopBitMode, SerialPort::OneStopBit);
    EXPECT_EQ(d.parity, SerialPort::ParityNone);
    EXPECT_FALSE(d.softFlowOutput || d.softFlowInput || d.restartOnAnyChar);
    EXPECT_EQ(d.minReadChars, 0);
    EXPECT_EQ(d.readTimeoutTenths, 50);
}

// ---- Speed conversion -------------------------------------------------------

TEST(BaudRateMake, MapsExactlyTheStandardRates)
{
    // Each rate and the rate whose kernel speed code it gives (the C
    // library's B constants are the rates themselves from glibc 2.42 on).
    const std::vector<std::pair<unsigned long, unsigned long>> cases = {
        {50, 50}, {75, 75}, {110, 110}, {134, 134}, {150, 150}, {200, 200}, {300, 300},
        {600, 600}, {1200, 1200}, {1800, 1800}, {2400, 2400}, {4800, 4800}, {9600, 9600},
        {19200, 19200}, {38400, 38400}, {57600, 57600}, {115200, 115200}, {230400, 230400},
        {460800, 460800}, {500000, 500000}, {576000, 576000}, {921600, 921600},
        {1000000, 1000000}, {1152000, 1152000}, {1500000, 1500000}, {2000000, 2000000},
        {2500000, 2500000}, {3000000, 3000000}, {3500000, 3500000}, {4000000, 4000000},
        // anything else is Baud0: no rounding, and the whole 64-bit value counts
        {0, 0}, {9601, 0}, {115199, 0}, {4000001, 0}, {4294976896UL, 0}, {~0UL, 0},
    };
    // 4294976896 is 2^32 + 9600: cut to 32 bits it would pass for 9600, so it must give Baud0.
    // value() throws if the helper knows no code for a rate, so a mistaken table row cannot pass
    // silently.
    for (const auto& [rate, codeOf] : cases)
        EXPECT_EQ(static_cast<unsigned>(SerialPort::BaudRateMake(rate)), testsupport::kernelSpeedCode(codeOf).value())
            << rate;
}

// ---- Port listing -------------------------------------------------------------

namespace {

// A second, separate reading of the folder to compare list() with. Names stay in readdir order,
// unsorted, and a folder that cannot be opened gives an empty vector.
std::vector<std::string> ttyNamesReadIndependently(const char* folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder);
    if (dir == nullptr)
        return names;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // name is copied into the vector because readdir may reuse its entry on the next call.
    while (const dirent* entry = readdir(dir))
        if (std::string(entry->d_name).rfind("tty", 0) == 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

// Runs `body` in a child with a private mount namespace whose /dev is an empty
// tmpfs. Returns the child's exit code, or -1 when namespaces are unavailable.
int inPrivateDev(int (*body)())
{
    // The child keeps the new mounts, and any change of user made by body, away from the test
    // process.
    const pid_t child = fork();
    if (child == 0) {
        // 77 is reserved for "could not set up", so body must not return it: the test would then
        // be skipped instead of failed.
        if (testsupport::enterPrivateMounts("/dev") != 0 || mount("tmpfs", "/dev", "tmpfs", 0, "mode=0700") != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal counts as 100, which the callers see as a failure and not as a
    // reason to skip.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    return code == 77 ? -1 : code;
}

} // namespace

// The vectors are compared unsorted, so list() must return the names in directory order as well as
// the right set.
TEST(SerialPortList, MatchesTheDirectoryInItsOrder)
{
    EXPECT_EQ(SerialPort::list(), ttyNamesReadIndependently("/dev"));
}

TEST(SerialPortList, OwnDevHoldsOnlyTtyPrefixedNames)
{
    const int code = inPrivateDev([] {
        // Ordinary empty files are enough, since only names matter. "TTY0" and "tt" are near
        // misses that a case-blind or shortened prefix test would let through.
        for (const char* name : {"console", "null", "tty", "tty0", "ttyS0", "ttyUSB0", "TTY0", "tt"})
            std::ofstream(std::string("/dev/") + name) << "";
        // A directory with the prefix is expected in the list too: entries are chosen by name, not
        // by type.
        mkdir("/dev/ttyDir", 0700);
        const std::vector<std::string> listed = SerialPort::list();
        std::vector<std::string> expected = ttyNamesReadIndependently("/dev");
        const bool sameOrder = listed == expected;
        // Sorting comes after the order check, because readdir's order is not known in advance. In
        // byte order digits precede capitals, so "tty0" comes before "ttyDir".
        std::sort(expected.begin(), expected.end());
        const bool rightNames = expected == std::vector<std::string>{"tty", "tty0", "ttyDir", "ttyS0", "ttyUSB0"};
        return sameOrder && rightNames ? 0 : 1;
    });
    if (code < 0)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(code, 0);
}

TEST(SerialPortList, UnreadableDevGivesEmptyList)
{
    const int code = inPrivateDev([] {
        // The user is changed only now, inside body, because the mounts made before it need the
        // privilege. Exit code 2 tells a failed setuid apart from a list that was not empty.
        if (setuid(65534) != 0) // an unprivileged user cannot open the 0700 /dev
            return 2;
        return SerialPort::list().empty() ? 0 : 1;
    });
    if (code < 0)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(code, 0);
}

TEST(SerialPortList, RepeatedListingLeavesNoDescriptorOpen)
{
    const int before = testsupport::openDescriptorCount();
    // 5000 calls exceed the usual soft limit of 1024 open descriptors, so a leak on every call
    // would exhaust it, while the count comparison catches even a single descriptor left behind.
    for (int i = 0; i < 5000; ++i)
        SerialPort::list();
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
}
