// SPDX-License-Identifier: MIT
// The link on the kernel's own serial drivers. Each test boots the
// distribution's kernel under QEMU (software emulation) with an emulated FTDI
// adapter on an xHCI controller (driver ftdi_sio, /dev/ttyUSB0), a 16550 UART
// (/dev/ttyS1) and the distribution's udev. Inside, the guest agent hosts the
// link; this side plays the peripheral on the adapter's other end, unplugs and
// replugs adapters through QEMU's monitor, and reads QEMU's trace of what the
// adapter was told. The guest also plays USB serial devices on its dummy USB
// controller (gadget.sh, usbChip): an ACM device and CH340, CP210x and
// PL2303 chips, which the kernel's cdc_acm, ch341, cp210x and pl2303 drivers
// meet as they meet bought ones; each chip records what it was asked for.
// Built with RIG_ARM64, the same tests run on an arm64 guest (QEMU's virt
// board, a Cortex-A57, the distribution's arm64 kernel) with cross-built guest
// programs, as KernelRigArm64.*; that board has no 16550, only the console's
// PL011 (/dev/ttyAMA0).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "frame.h"
#include "timestamps.h"
#include "support/process.h"

using Clock = std::chrono::steady_clock;
using testsupport::Process;
using testsupport::TempDir;

namespace {

constexpr auto kBootPatience = std::chrono::seconds(300);
constexpr auto kPatience = std::chrono::seconds(120);
constexpr size_t kStreamPayload = 57; // 64-byte frames
// The payload byte of the peripheral's frames; the guest agent counts frames
// filled otherwise as foreign.
constexpr uint8_t kPeripheralFill = 0x5A;

// An emulated FTDI adapter: QEMU's device id, the character device its far
// end is, and its USB serial number, by which udev names it.
struct Adapter {
    const char* id;
    const char* chardev;
    const char* serial;
};
// A is plugged in at boot; B only when a test plugs it in.
constexpr Adapter kAdapterA{"ftdiA", "ftdiA", "RIGA0001"};
constexpr Adapter kAdapterB{"ftdiB", "ftdiB", "RIGB0002"};
const std::string kAdapterAById = "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_RIGA0001-if00-port0";

std::string usbSerialDevice(const Adapter& adapter)
{
    return std::string("usb-serial,id=") + adapter.id + ",bus=xhci.0,chardev=" + adapter.chardev +
           ",serial=" + adapter.serial;
}

bool onPath(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The guest machine of each architecture.
#ifdef RIG_ARM64
const char* const kQemu = "qemu-system-aarch64";
const char* const kQemuPackage = "qemu-system-arm";
// Room for the image, which also holds the cross build's test programs.
const std::vector<std::string> kMachine{"-M", "virt", "-cpu", "cortex-a57", "-m", "1024"};
const char* const kKernelLine = "console=ttyAMA0 rigconsole=ttyAMA0 quiet loglevel=3 panic=-1";
// The console's PL011, the only UART of the board besides the adapters.
const std::vector<std::string> kUartArguments{"-serial", "stdio"};
const char* const kFetchKernel = "scripts/fetch_kernel.sh \"\" arm64";
// How padlink ports lists the board's UART.
const char* const kUartListed = "/dev/ttyAMA0      uart-pl011\n";
#else
const char* const kQemu = "qemu-system-x86_64";
const char* const kQemuPackage = "qemu-system-x86";
const std::vector<std::string> kMachine{"-m", "256"};
const char* const kKernelLine = "console=ttyS0 quiet loglevel=3 panic=-1";
// ttyS0 is the console, ttyS1 a 16550 with nothing on its line
const std::vector<std::string> kUartArguments{"-serial", "stdio", "-serial", "null"};
const char* const kFetchKernel = "scripts/setup.sh (it calls scripts/fetch_kernel.sh)";
const char* const kUartListed = "/dev/ttyS1        serial\n";
#endif

// What the rig needs and cannot find, in words; empty when all is there.
std::string missingPiece()
{
    if (!onPath(kQemu))
        return std::string(kQemu) + " is missing: install " + kQemuPackage + " (scripts/setup.sh does)";
    if (!std::ifstream(RIG_KERNEL_DIR "/vmlinuz"))
        return std::string("no kernel in " RIG_KERNEL_DIR ": run ") + kFetchKernel;
    if (!std::ifstream(RIG_INITRAMFS))
        return "no guest image " RIG_INITRAMFS ": the kernelRigImage test builds it";
    return "";
}

// Connects to QEMU's socket at `path`, calling `checkQemu` (which throws
// once QEMU has ended) while the socket is not there yet.
int connectUnix(const std::string& path, const std::function<void()>& checkQemu)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const auto deadline = Clock::now() + kPatience;
    while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        try {
            checkQemu();
            if (Clock::now() > deadline)
                throw std::runtime_error("cannot connect to " + path);
        } catch (...) {
            close(fd);
            throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fd;
}

// A peripheral on an adapter's far end: QEMU's chardev socket. It always
// takes what the guest sends, as a real peripheral does: QEMU writes the
// adapter's output to the socket while holding its global lock, so a full
// socket would freeze the whole machine.
class Peripheral {
public:
    Peripheral(const std::string& socketPath, const std::function<void()>& checkQemu, uint8_t fill)
        : fd_(connectUnix(socketPath, checkQemu)), fill_(fill)
    {
        receiver_ = std::thread([this] { receive(); });
    }
    ~Peripheral()
    {
        stopStream();
        closing_ = true;
        receiver_.join();
        close(fd_);
    }

    // Sends every byte, waiting while QEMU takes none (its buffer full). False
    // when the stream was stopped meanwhile.
    bool send(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        size_t done = 0;
        while (done < bytes.size()) {
            pollfd out{fd_, POLLOUT, 0};
            if (poll(&out, 1, 100) != 1) {
                if (abandoned_)
                    return false;
                continue;
            }
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                throw std::runtime_error("the adapter's socket closed");
            if (n > 0)
                done += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits until what the guest sent since the last call satisfies
    // `enough`, or patience runs out; returns it and starts afresh.
    std::vector<uint8_t> receiveUntil(const std::function<bool(const std::vector<uint8_t>&)>& enough)
    {
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            std::vector<uint8_t> got = received();
            if (enough(got) || Clock::now() > deadline) {
                std::lock_guard<std::mutex> lock(receivedMutex_);
                received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(got.size()));
                return got;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // What the guest sent since the last call, at once; starts afresh.
    std::vector<uint8_t> takeReceived()
    {
        std::lock_guard<std::mutex> lock(receivedMutex_);
        return std::exchange(received_, {});
    }

    // Numbered frames at the line rate from a thread of its own, until
    // stopStream. When the machine falls behind, the schedule starts again
    // from where it stands instead of bursting to catch up. A socket that
    // closes under the stream ends it; the guest's count then falls short.
    void startStream()
    {
        streaming_ = true;
        abandoned_ = false;
        streamer_ = std::thread([this] {
            const std::vector<uint8_t> payload(kStreamPayload, fill_);
            const double frameSeconds =
                (kStreamPayload + padlinkkit::kFrameOverhead) / padlinkkit::kLineBytesPerSecond;
            auto next = Clock::now();
            std::vector<uint8_t> frame;
            try {
                while (streaming_) {
                    frame.clear();
                    padlinkkit::appendFrame(frame, framesSent_, payload.data(), payload.size());
                    if (!unplugged_ && !send(frame))
                        break;
                    ++framesSent_;
                    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frameSeconds));
                    if (Clock::now() > next + std::chrono::milliseconds(100))
                        next = Clock::now();
                    std::this_thread::sleep_until(next);
                }
            } catch (const std::runtime_error&) {
            }
        });
    }

    // While the adapter is out, the peripheral's bytes go nowhere, as on a
    // real line; QEMU would otherwise queue them in the socket and flood the
    // machine with the backlog when the adapter returns.
    void setUnplugged(bool unplugged) { unplugged_ = unplugged; }

    uint32_t stopStream()
    {
        streaming_ = false;
        abandoned_ = true; // a frame QEMU never takes is not waited for
        if (streamer_.joinable())
            streamer_.join();
        return framesSent_;
    }

private:
    void receive()
    {
        uint8_t chunk[4096];
        while (!closing_) {
            pollfd in{fd_, POLLIN, 0};
            if (poll(&in, 1, 100) != 1)
                continue;
            const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0)
                return;
            if (n > 0) {
                std::lock_guard<std::mutex> lock(receivedMutex_);
                received_.insert(received_.end(), chunk, chunk + n);
            }
        }
    }
    std::vector<uint8_t> received()
    {
        std::lock_guard<std::mutex> lock(receivedMutex_);
        return received_;
    }

    int fd_;
    uint8_t fill_;
    std::mutex writeMutex_;
    std::mutex receivedMutex_;
    std::vector<uint8_t> received_;
    std::thread receiver_;
    std::thread streamer_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> unplugged_{false};
    std::atomic<uint32_t> framesSent_{0};
};

// Removes a folder once this test program has ended, however it ends (a
// SIGKILL from ctest's timeout runs no destructor): a shell in a session of
// its own waits for the end of a pipe that only this program holds.
class FolderSweeper {
public:
    explicit FolderSweeper(const std::string& folder)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // setsid -f forks: the shell leaves this program's process tree and
        // group, so whatever ends this program's tree leaves it running.
        std::vector<std::string> argv{"/usr/bin/env", "setsid", "-f", "sh", "-c", "read -r _; rm -rf -- \"$0\"",
                                      folder};
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        if (rc != 0) {
            close(fds[1]);
            throw std::runtime_error("cannot start setsid");
        }
        waitpid(pid, nullptr, 0); // setsid returns once it has forked
        holder_ = fds[1];
    }
    ~FolderSweeper() { close(holder_); }
    FolderSweeper(const FolderSweeper&) = delete;
    FolderSweeper& operator=(const FolderSweeper&) = delete;

private:
    int holder_ = -1;
};

std::vector<std::string> qemuCommand(const TempDir& dir, const std::vector<std::string>& extraArguments)
{
    std::vector<std::string> argv{
        // QEMU dies with this program: a test that aborts leaves no machine spinning.
        "/usr/bin/env", "setpriv", "--pdeathsig", "KILL", kQemu,
        "-nodefaults", "-no-user-config", "-display", "none", "-accel", "tcg", "-no-reboot", "-smp", "1",
        "-kernel", RIG_KERNEL_DIR "/vmlinuz", "-initrd", RIG_INITRAMFS, "-append", kKernelLine};
    argv.insert(argv.end(), kMachine.begin(), kMachine.end());
    argv.insert(argv.end(), kUartArguments.begin(), kUartArguments.end());
    const std::vector<std::string> adapters{
        "-monitor", "unix:" + dir.file("monitor.sock") + ",server=on,wait=off",
        "-chardev", std::string("socket,id=") + kAdapterA.chardev + ",path=" + dir.file("ftdiA.sock") + ",server=on,wait=off",
        "-chardev", std::string("socket,id=") + kAdapterB.chardev + ",path=" + dir.file("ftdiB.sock") + ",server=on,wait=off",
        "-device", "qemu-xhci,id=xhci", "-device", usbSerialDevice(kAdapterA),
        "-trace", "usb_serial_set_baud", "-trace", "usb_serial_set_data",
        "-trace", "usb_serial_set_flow_control", "-trace", "usb_serial_handle_control",
        "-D", dir.file("trace.log")};
    argv.insert(argv.end(), adapters.begin(), adapters.end());
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    return argv;
}

// One run of the rig's machine, with the guest agent answering on the console.
class RigMachine {
public:
    // Starts QEMU and connects adapter A's far end, which QEMU waits for
    // before it attaches the adapter; bootToAgent waits for the guest.
    explicit RigMachine(const std::vector<std::string>& extraQemuArguments = {})
        : sweeper_(dir_.path()), qemu_(qemuCommand(dir_, extraQemuArguments), {})
    {
        // A write to a QEMU that has ended then fails with EPIPE instead of
        // ending this program before it can show the guest's console.
        std::signal(SIGPIPE, SIG_IGN);
        peripheral_ = std::make_unique<Peripheral>(dir_.file("ftdiA.sock"), checkQemu(), kPeripheralFill);
    }
    ~RigMachine()
    {
        if (monitor_ >= 0)
            close(monitor_);
    }

    void bootToAgent()
    {
        if (!qemu_.waitForText("@@ ready", kBootPatience)) {
            expectRunning();
            throw std::runtime_error("the guest did not come up:\n" + console() + qemu_.errors());
        }
        booted_ = true;
    }

    // Sends a command to the agent and returns its answer line. Throws, with
    // QEMU's status and errors, when the machine has ended.
    std::string command(const std::string& text, std::chrono::seconds patience = kPatience)
    {
        const size_t from = qemu_.output().size();
        try {
            qemu_.write(text + "\n");
        } catch (const std::runtime_error&) {
            expectRunning();
            throw;
        }
        std::string answer;
        if (!qemu_.waitForOutput([&](const std::string& out) { return answerAfter(out, from, answer); }, patience))
            expectRunning();
        return answer;
    }

    // Waits until the console shows `text` `times` times in all.
    bool consoleShows(const std::string& text, int times = 1)
    {
        return qemu_.waitForOutput(
            [&](const std::string& out) { return testsupport::countOf(out, text) >= times; }, kPatience);
    }
    std::string console() const { return qemu_.output(); }
    std::string qemuErrors() const { return qemu_.errors(); }

    // A command for QEMU's monitor; returns QEMU's answer (empty when all
    // went well) once the monitor is ready again.
    std::string monitor(const std::string& text)
    {
        if (monitor_ < 0) {
            monitor_ = connectUnix(dir_.file("monitor.sock"), checkQemu());
            readMonitorPrompt();
        }
        const std::string line = text + "\n";
        if (::send(monitor_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to the monitor");
        // The monitor echoes the line as typed; its answer follows, up to the next prompt.
        std::string reply = readMonitorPrompt();
        const size_t echoEnd = reply.find("\r\n");
        reply = echoEnd == std::string::npos ? "" : reply.substr(echoEnd + 2);
        reply = reply.substr(0, reply.rfind("(qemu) "));
        monitorLog_ += "(qemu) " + text + "\n" + reply;
        return reply;
    }
    // Every monitor command so far with QEMU's replies.
    const std::string& monitorLog() const { return monitorLog_; }

    // Plugs a USB device in; returns QEMU's answer as monitor() does. QEMU
    // lets go of an unplugged adapter's far end a moment after device_del
    // ("chardev 'ftdiA' is already in use" from newer QEMUs, "Device 'ftdiA'
    // is in use" from older ones until then), so a replug is retried.
    std::string plugIn(const std::string& device)
    {
        std::string answer;
        const auto deadline = Clock::now() + kPatience;
        while ((answer = monitor("device_add " + device)).find(" in use") != std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return answer;
    }

    // The far end of adapter A, and of adapter B once connected.
    Peripheral& peripheral() { return *peripheral_; }
    Peripheral& connectSecondPeripheral(uint8_t fill)
    {
        secondPeripheral_ = std::make_unique<Peripheral>(dir_.file("ftdiB.sock"), checkQemu(), fill);
        return *secondPeripheral_;
    }

    std::string trace() const
    {
        std::ifstream in(dir_.file("trace.log"));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Waits for QEMU to end by itself (the guest powered off); its status.
    int waitForEnd() { return qemu_.wait(kPatience); }

    pid_t qemuPid() const { return qemu_.pid(); }
    const std::string& folder() const { return dir_.path(); }

private:
    // Throws, with what QEMU wrote, when QEMU has ended.
    void expectRunning()
    {
        if (qemu_.running())
            return;
        qemu_.waitForOutput([](const std::string&) { return false; }, std::chrono::seconds(5)); // drains it
        std::string what = "QEMU has ended (exit status " + std::to_string(qemu_.wait(std::chrono::seconds(0))) +
                           "); its standard error:\n" + qemu_.errors();
        if (!booted_)
            what += "\nthe guest's console:\n" + console();
        throw std::runtime_error(what);
    }
    std::function<void()> checkQemu()
    {
        return [this] { expectRunning(); };
    }

    static bool answerAfter(const std::string& out, size_t from, std::string& answer)
    {
        const size_t at = out.find("@@ ", from);
        const size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos)
            return false;
        answer = out.substr(at + 3, end - at - 3);
        while (!answer.empty() && answer.back() == '\r')
            answer.pop_back();
        return true;
    }

    std::string readMonitorPrompt()
    {
        std::string seen;
        char chunk[1024];
        const auto deadline = Clock::now() + kPatience;
        while (seen.find("(qemu) ") == std::string::npos && Clock::now() < deadline) {
            pollfd in{monitor_, POLLIN, 0};
            if (poll(&in, 1, 100) == 1) {
                const ssize_t n = read(monitor_, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                seen.append(chunk, static_cast<size_t>(n));
            }
        }
        return seen;
    }

    TempDir dir_;
    FolderSweeper sweeper_;
    Process qemu_;
    bool booted_ = false;
    int monitor_ = -1;
    std::string monitorLog_;
    std::unique_ptr<Peripheral> peripheral_;
    std::unique_ptr<Peripheral> secondPeripheral_;
};

struct RxReport {
    long frames = -1, first = -1, last = -1, gaps = -1, corrupt = -1, foreign = -1;
};

RxReport parseRx(const std::string& answer)
{
    RxReport report;
    std::sscanf(answer.c_str(), "rx frames=%ld first=%ld last=%ld gaps=%ld corrupt=%ld foreign=%ld", &report.frames,
                &report.first, &report.last, &report.gaps, &report.corrupt, &report.foreign);
    return report;
}

// The latest value of a traced setting of the adapter (dev 0:1), or "".
std::string lastTraced(const std::string& trace, const std::string& pattern)
{
    const std::regex line(pattern);
    std::string last;
    for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it)
        last = (*it)[1];
    return last;
}

class KernelRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = missingPiece();
        if (!missing.empty())
            FAIL() << "kernel rig: " << missing;
        machine = std::make_unique<RigMachine>();
        machine->bootToAgent();
    }
    void TearDown() override
    {
        if (!HasFailure() || !machine)
            return;
        std::cout << "--- the guest's console:\n"
                  << machine->console() << "\n--- QEMU's monitor:\n"
                  << machine->monitorLog() << "\n--- QEMU's standard error:\n"
                  << machine->qemuErrors() << "\n---\n";
        try {
            std::cout << "--- the guest's devices and kernel log:\n"
                      << run("ls -l /dev/ttyUSB* /dev/serial/by-id /dev/padlink; dmesg | tail -n 40") << "---\n";
        } catch (const std::runtime_error&) {
        }
    }

    // Frames from the peripheral at the line rate for `seconds`; the guest
    // must count every one, in order.
    void expectStreamInArrivesWhole(double seconds)
    {
        ASSERT_EQ(machine->command("rx-reset"), "rx reset");
        Peripheral& peer = machine->peripheral();
        peer.startStream();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const long sent = peer.stopStream();
        RxReport rx;
        const auto deadline = Clock::now() + kPatience;
        while ((rx = parseRx(machine->command("rx"))).frames < sent && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(rx.frames, sent);
        EXPECT_EQ(rx.gaps, 0);
        EXPECT_EQ(rx.corrupt, 0);
        EXPECT_EQ(rx.foreign, 0);
    }

    // After a loss and a return: frames flow again, contiguously, and only
    // the peripheral's.
    void expectStreamFlowsAgain(const std::string& when)
    {
        std::this_thread::sleep_for(std::chrono::seconds(1)); // past the outage's broken frame
        ASSERT_EQ(machine->command("rx-reset"), "rx reset");
        RxReport rx;
        const auto deadline = Clock::now() + kPatience;
        while ((rx = parseRx(machine->command("rx"))).frames < 500 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_GE(rx.frames, 500) << when;
        EXPECT_EQ(rx.gaps, 0) << when;
        EXPECT_EQ(rx.corrupt, 0) << when;
        EXPECT_EQ(rx.foreign, 0) << when;
    }

    // Runs a shell command in the guest and returns the console meanwhile
    // (what it printed, and any line of the library's), without carriage returns.
    std::string run(const std::string& shellCommand)
    {
        const size_t from = machine->console().size();
        const std::string answer = machine->command("run " + shellCommand);
        EXPECT_EQ(answer.rfind("ran ", 0), 0u) << shellCommand << ": " << answer;
        const std::string console = machine->console();
        const size_t end = console.rfind("@@ " + answer);
        std::string printed = end == std::string::npos || end < from ? "" : console.substr(from, end - from);
        printed.erase(std::remove(printed.begin(), printed.end(), '\r'), printed.end());
        return printed;
    }

    // USB serial devices the guest plays on its dummy USB controller
    // (gadget.sh): KIND acm (the kernel's ACM function) or a chip usbChip
    // plays (ch341, cp2102, cp2101, pl2303), at PORT 0 or 1 (a controller
    // each: a bus and port of its own), with the USB serial number `serial`
    // or none. Each returns what gadget.sh printed, without the line's end.
    std::string plugGadget(const std::string& name, const std::string& kind, int port,
                           const std::string& serial = "")
    {
        return gadget("plug " + name + " " + kind + " " + std::to_string(port) + " " + serial);
    }
    void unplugGadget(const std::string& name) { gadget("unplug " + name); }
    std::string replugGadget(const std::string& name) { return gadget("replug " + name); }
    // Unplugs it for good, its port free for another.
    void removeGadget(const std::string& name) { gadget("remove " + name); }
    std::string askGadget(const std::string& name, const std::string& command)
    {
        return gadget("ask " + name + " " + command);
    }
    // The line settings the device was asked for, as
    // "baud=B data=D parity=P stop=S flow=F" (ACM: from usbmon's record of
    // its SET_LINE_CODING, which carries no flow control).
    // The chip records them as the driver's control requests come, which may
    // be after the host's open has returned (the ACM record comes through a
    // background usbmon reader): asked again until they are `expected`, for
    // the rig's patience. Returns the last answer.
    std::string gadgetLineOnceIs(const std::string& name, const std::string& expected)
    {
        const auto deadline = Clock::now() + kPatience;
        std::string line = gadget("line " + name);
        while (line != expected && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            line = gadget("line " + name);
        }
        return line;
    }
    // Empty when the guest can play USB devices (two dummy controllers);
    // else what it has.
    std::string gadgetsMissing()
    {
        const std::string controllers = run("ls /sys/class/udc");
        if (controllers.find("dummy_udc.1") != std::string::npos)
            return "";
        return "the guest's kernel has no dummy USB controller: " + controllers + run("lsmod");
    }

    // What `padlink ports -v` says of the port `tty`.
    std::string portListing(const std::string& tty)
    {
        const std::string listing = "\n" + run("/bin/padlink ports -v");
        const size_t from = listing.find("\n" + tty + "\n");
        if (from == std::string::npos)
            return listing;
        return listing.substr(from + 1, listing.find("\n/dev/", from + 1) - from);
    }

    // What gadget.sh printed last: its answer (the whole of it, errors
    // included, is on the console the test shows when it fails).
    std::string gadget(const std::string& arguments)
    {
        std::string printed = run("gadget.sh " + arguments + " 2>&1");
        while (!printed.empty() && printed.back() == '\n')
            printed.pop_back();
        return printed.substr(printed.rfind('\n') + 1);
    }

    std::unique_ptr<RigMachine> machine;
};

const char* const kLatencyTimer = "cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
// The line settings a chip records: the link's, and a CP2101's (its top speed).
const std::string kFullSpeedLine = "baud=1000000 data=8 parity=none stop=1 flow=none";
const std::string kSlowLine = "baud=921600 data=8 parity=none stop=1 flow=none";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Whether process `pid` has ended (gone, or a zombie nobody has reaped).
bool processEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

} // namespace

// The arm64 rig's tests carry its name.
#ifdef RIG_ARM64
using KernelRigArm64 = KernelRig;
#define RIG_FIXTURE KernelRigArm64
#define RIG_UPKEEP KernelRigArm64Upkeep
#else
#define RIG_FIXTURE KernelRig
#define RIG_UPKEEP KernelRigUpkeep
#endif

// The rig's own upkeep, without booting a guest to the end.
TEST(RIG_UPKEEP, QemuAndItsFolderGoWhenTheTestProgramIsKilled)
{
    const std::string missing = missingPiece();
    ASSERT_TRUE(missing.empty()) << "kernel rig: " << missing;
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // A test program that starts a machine, then is killed: no destructor runs.
    // (This program has no other thread yet, so its copy may go on as usual.)
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        close(report[0]);
        try {
            RigMachine machine;
            const std::string line = std::to_string(machine.qemuPid()) + " " + machine.folder() + "\n";
            if (write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()))
                pause();
        } catch (const std::exception& error) {
            const std::string line = std::string("error ") + error.what() + "\n";
            (void)!write(report[1], line.data(), line.size());
        }
        _exit(1);
    }
    close(report[1]);
    std::string line;
    char chunk[4096];
    for (ssize_t n; line.find('\n') == std::string::npos && (n = read(report[0], chunk, sizeof chunk)) > 0;)
        line.append(chunk, static_cast<size_t>(n));
    close(report[0]);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);

    std::istringstream words(line);
    pid_t qemu = -1;
    std::string folder;
    ASSERT_TRUE(words >> qemu >> folder) << line;
    ASSERT_EQ(folder.rfind("/tmp/padlink-test-", 0), 0u) << line;
    const auto deadline = Clock::now() + kPatience;
    while ((!processEnded(qemu) || std::filesystem::exists(folder)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(processEnded(qemu)) << "QEMU " << qemu << " outlived the program that started it";
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " outlived the program that made it";
    if (!processEnded(qemu))
        kill(qemu, SIGKILL);
}

TEST(RIG_UPKEEP, QemuThatCannotStartIsReportedWithItsOwnError)
{
    const std::string missing = missingPiece();
    ASSERT_TRUE(missing.empty()) << "kernel rig: " << missing;
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"-no-such-option"}, "-no-such-option: invalid option"},                                  // before its sockets
        {{"-device", "no-such-adapter"}, "'no-such-adapter' is not a valid device model name"}, // after them
    };
    for (const auto& bad : cases) {
        try {
            RigMachine machine(bad.arguments);
            machine.bootToAgent();
            ADD_FAILURE() << "QEMU ran with " << bad.arguments[0];
        } catch (const std::runtime_error& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find("QEMU has ended"), std::string::npos) << what;
            EXPECT_NE(what.find(bad.error), std::string::npos) << what;
        }
    }
}

TEST_F(RIG_FIXTURE, AdapterIsToldOneMegabaud8N1NoFlowControlAndLowLatency)
{
    // udev has named the adapter by its serial number, as on a desktop.
    EXPECT_TRUE(contains(run("readlink " + kAdapterAById), "../../ttyUSB0\n"));
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok"));
    ASSERT_EQ(machine->command(std::string("run echo latency=$(") + kLatencyTimer + ")"), "ran 0");
    EXPECT_TRUE(machine->consoleShows("latency=1")) << machine->console();
    ASSERT_EQ(machine->command("run /bin/padlink ports -v"), "ran 0");
    const std::string console = machine->console();
    EXPECT_NE(console.find("driver:        ftdi_sio"), std::string::npos) << console;
    EXPECT_NE(console.find("usb id:        0403:6001"), std::string::npos) << console;
    EXPECT_NE(console.find("product:       QEMU USB SERIAL"), std::string::npos) << console;
    EXPECT_NE(console.find("latency timer: 1 ms (low latency"), std::string::npos) << console;
    EXPECT_TRUE(contains(console, "by-id:         " + kAdapterAById)) << console;
    // The short listing: the adapter with its stable name, and the UARTs
    // QEMU has (the PC's second 16550, the arm64 board's PL011), not the
    // empty legacy slots ttyS2 and ttyS3.
    const std::string ports = run("/bin/padlink ports");
    EXPECT_TRUE(contains(ports, "/dev/ttyUSB0      QEMU USB SERIAL\n                  " + kAdapterAById + "\n")) << ports;
    EXPECT_TRUE(contains(ports, kUartListed)) << ports;
    EXPECT_FALSE(contains(ports, "/dev/ttyS2")) << ports;
    ASSERT_EQ(machine->command("quit"), "bye");

    // The agent's end powers the machine off. A command then fails with
    // words, not with a SIGPIPE that would end this program.
    EXPECT_EQ(machine->waitForEnd(), 0);
    try {
        machine->command("rx");
        ADD_FAILURE() << "a command reached a machine that has ended";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("QEMU has ended"), std::string::npos) << error.what();
    }

    const std::string trace = machine->trace();
    EXPECT_EQ(lastTraced(trace, R"(usb_serial_set_baud dev 0:1 baud rate (\d+))"), "1000000") << trace;
    EXPECT_EQ(lastTraced(trace, R"(usb_serial_set_data dev 0:1 (parity \w, data bits \d, stop bits \d))"),
              "parity N, data bits 8, stop bits 1");
    EXPECT_EQ(lastTraced(trace, R"(usb_serial_set_flow_control dev 0:1 flow control (\d+))"), "0");
    // Vendor request 9 sets the latency timer: 1 ms after the link's request.
    EXPECT_EQ(lastTraced(trace, R"(usb_serial_handle_control dev 0:1 got control 0x4009, value (0x[0-9a-f]+))"),
              "0x1");
}

TEST_F(RIG_FIXTURE, AllByteValuesAndALineRateStreamCrossFtdiSioBothWays)
{
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok"));
    Peripheral& peer = machine->peripheral();
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(peer.send(all));
    EXPECT_EQ(machine->command("expect-bytes"), "bytes ok");
    EXPECT_EQ(machine->command("send-bytes"), "sent 256");
    EXPECT_EQ(peer.receiveUntil([](const std::vector<uint8_t>& got) { return got.size() >= 256; }), all);

    ASSERT_NO_FATAL_FAILURE(expectStreamInArrivesWhole(3));

    // And out: the guest streams for 3 s, this side counts.
    padlinkkit::FrameParser parser;
    padlinkkit::SequenceCounter counter;
    std::atomic<long> streamed{-1};
    std::string answer;
    std::thread streamer([&] {
        answer = machine->command("stream-out 3");
        streamed = answer.rfind("streamed ", 0) == 0 ? std::stol(answer.substr(9)) : 0;
    });
    size_t parsed = 0;
    peer.receiveUntil([&](const std::vector<uint8_t>& got) {
        parser.feed(got.data() + parsed, got.size() - parsed,
                    [&](const padlinkkit::Frame& frame) { counter.count(frame); });
        parsed = got.size();
        return streamed >= 0 && counter.frames >= static_cast<uint64_t>(streamed);
    });
    streamer.join();
    ASSERT_EQ(answer.rfind("streamed ", 0), 0u) << answer;
    EXPECT_GT(counter.frames, 1000u);
    EXPECT_EQ(counter.frames, static_cast<uint64_t>(streamed));
    EXPECT_EQ(counter.lost, 0u);
    EXPECT_EQ(counter.corrupt, 0u);
    EXPECT_EQ(counter.reordered, 0u);
}

TEST_F(RIG_FIXTURE, UnplugWhileStreamingThenReplugResumesOnTtyUsb0WithoutTheHost)
{
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok"));
    machine->peripheral().startStream();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("before the unplug"));

    machine->peripheral().setUnplugged(true);
    EXPECT_EQ(machine->monitor(std::string("device_del ") + kAdapterA.id), "");
    ASSERT_TRUE(machine->consoleShows("padLink: lost /dev/ttyUSB0")) << machine->console();
    ASSERT_EQ(machine->command("run ls /dev/ttyUSB0 2>/dev/null || echo no-adapter"), "ran 0");
    EXPECT_TRUE(machine->consoleShows("no-adapter"));

    EXPECT_EQ(machine->plugIn(usbSerialDevice(kAdapterA)), "");
    machine->peripheral().setUnplugged(false);
    ASSERT_TRUE(machine->consoleShows("open port ok", 2)) << machine->console();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("after the replug"));
    ASSERT_EQ(machine->command("run ls /dev/ttyUSB*"), "ran 0");
    EXPECT_EQ(testsupport::countOf(machine->console(), "/dev/ttyUSB1"), 0) << machine->console();
    ASSERT_EQ(machine->command(std::string("run echo latency=$(") + kLatencyTimer + ")"), "ran 0");
    EXPECT_TRUE(machine->consoleShows("latency=1")) << "low latency asked for again after the replug";

    ASSERT_EQ(machine->command("restart"), "started");
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("after a stop and a start"));
    machine->peripheral().stopStream();
    EXPECT_EQ(testsupport::countOf(machine->console(), "padLink: lost"), 1) << machine->console();
    // At most once for the outage: the returning adapter's node can appear a
    // moment before the device opens (ENXIO), and the link may try it then.
    EXPECT_LE(testsupport::countOf(machine->console(), "open port is failed"), 1) << machine->console();
}

// The link's events on the kernel's own driver, each once and in order: an
// unplug (lost, then waiting for an absent device), another adapter taking
// the name (waiting, for that reason), the own adapter back at its name
// (opened), and a port another program holds (waiting, naming it) until it
// lets go (opened).
TEST_F(RIG_FIXTURE, LinkEventsFollowUnplugAnotherAdapterAndAHolder)
{
    const auto plug = [&](const std::string& device) { EXPECT_EQ(machine->plugIn(device), ""); };
    const auto unplug = [&](const std::string& id) { EXPECT_EQ(machine->monitor("device_del " + id), ""); };
    const auto gone = [&](const std::string& node) {
        return run("for i in $(seq 600); do [ -e " + node + " ] || break; sleep 0.1; done; ls " + node + " 2>&1");
    };
    ASSERT_EQ(machine->command("events on"), "events on");
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("link event: opened /dev/ttyUSB0: open port ok")) << machine->console();
    Peripheral& peerA = machine->peripheral();

    peerA.setUnplugged(true);
    unplug(kAdapterA.id);
    ASSERT_TRUE(machine->consoleShows("link event: lost /dev/ttyUSB0: lost /dev/ttyUSB0 (")) << machine->console();
    ASSERT_TRUE(machine->consoleShows("link event: waiting /dev/ttyUSB0: /dev/ttyUSB0 is not there")) << machine->console();

    Peripheral& peerB = machine->connectSecondPeripheral(0xB2);
    plug(usbSerialDevice(kAdapterB));
    ASSERT_TRUE(machine->consoleShows("link event: waiting /dev/ttyUSB0: /dev/ttyUSB0 is now another device (USB 0403:6001 serial RIGB0002"))
        << machine->console();
    unplug(kAdapterB.id);
    EXPECT_TRUE(contains(gone("/dev/ttyUSB0"), "No such file"));
    plug(usbSerialDevice(kAdapterA));
    peerA.setUnplugged(false);
    ASSERT_TRUE(machine->consoleShows("link event: opened /dev/ttyUSB0: open port ok", 2)) << machine->console();

    // A stopped link keeps its port: it gives it up when the adapter goes,
    // and finds it held when it comes back.
    peerA.setUnplugged(true);
    unplug(kAdapterA.id);
    ASSERT_TRUE(machine->consoleShows("link event: lost /dev/ttyUSB0", 2)) << machine->console();
    EXPECT_TRUE(contains(gone("/dev/ttyUSB0"), "No such file"));
    ASSERT_EQ(machine->command("stop"), "stopped");
    plug(usbSerialDevice(kAdapterA));
    peerA.setUnplugged(false);
    EXPECT_TRUE(contains(run("for i in $(seq 600); do [ -e /dev/ttyUSB0 ] && break; sleep 0.1; done; udevadm settle; "
                             "ls /dev/ttyUSB0"),
                         "/dev/ttyUSB0\n"));
    ASSERT_EQ(machine->command("hold /dev/ttyUSB0"), "holding /dev/ttyUSB0");
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("link event: waiting /dev/ttyUSB0: /dev/ttyUSB0 is held by PID ")) << machine->console();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // several more tries
    EXPECT_EQ(testsupport::countOf(machine->console(), "link event: waiting /dev/ttyUSB0: /dev/ttyUSB0 is held by"), 1)
        << machine->console();
    ASSERT_EQ(machine->command("release"), "released");
    ASSERT_TRUE(machine->consoleShows("link event: opened /dev/ttyUSB0: open port ok", 3)) << machine->console();
    EXPECT_EQ(testsupport::countOf(machine->console(), "link event: lost"), 2) << machine->console();
    (void)peerB;
}

// A desktop's way to a port: the udev rule padlink writes gives adapter A a
// name of its own, and the link holds it alone wherever it turns up.
TEST_F(RIG_FIXTURE, TheUdevRulesNameFollowsTheAdapterPastAnotherOneAndTheLinkHoldsItAlone)
{
    const std::string serialName = "/dev/padlink/pad";
    // The rule as a user installs it; no program has opened the port yet.
    ASSERT_TRUE(contains(run(std::string("echo latency=$(") + kLatencyTimer + ")"), "latency=0\n"));
    const std::string installed = run("/bin/padlink udev-rule /dev/ttyUSB0 --name pad --install");
    // A rules file numbered below 73, where logind still sees the uaccess tag.
    EXPECT_TRUE(std::regex_search(installed, std::regex("wrote /etc/udev/rules.d/[1-6][0-9]-padlink-pad.rules\n")))
        << installed;
    // What udev holds of the port, shown only if the name did not come.
    EXPECT_TRUE(contains(installed, serialName + " now leads to /dev/ttyUSB0"))
        << installed
        << run("ls -l /dev/padlink /etc/udev/rules.d 2>&1; udevadm info -q all /dev/ttyUSB0 2>&1; "
               "udevadm test /sys/class/tty/ttyUSB0 2>&1 | tail -n 40");
    const std::string rule = run("cat /etc/udev/rules.d/*-padlink-pad.rules");

    // What udev made of the rule.
    EXPECT_TRUE(contains(run("readlink " + serialName), "../ttyUSB0\n")) << rule;
    EXPECT_TRUE(contains(run("stat -L -c '%G %a' " + serialName), "dialout 660\n")) << rule;
    EXPECT_TRUE(contains(run("udevadm info -q property " + serialName), "ID_MM_DEVICE_IGNORE=1\n")) << rule;
    EXPECT_TRUE(contains(run(std::string("echo latency=$(") + kLatencyTimer + ")"), "latency=1\n")) << rule;

    // An ordinary user may open the free port, and is refused while the link
    // holds it.
    const std::string openAsUser = "su -s /bin/sh nobody -c 'stty -F " + serialName + " >/dev/null && echo opened'";
    EXPECT_TRUE(contains(run(openAsUser), "opened\n"));
    ASSERT_EQ(machine->command("name " + serialName), "named " + serialName);
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok"));
    EXPECT_TRUE(contains(run(openAsUser), "Device or resource busy"));
    Peripheral& peerA = machine->peripheral();
    peerA.startStream();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("through " + serialName));

    // A out; B in, as ttyUSB0, streaming frames of another fill.
    peerA.setUnplugged(true);
    EXPECT_EQ(machine->monitor(std::string("device_del ") + kAdapterA.id), "");
    ASSERT_TRUE(machine->consoleShows("padLink: lost " + serialName)) << machine->console();
    // udev takes the name away only when it has handled A's removal; a device
    // that takes ttyUSB0 before that is reached through the stale name
    // (docs/padlink.md says so, under replacing an adapter), so B comes in after it.
    EXPECT_TRUE(contains(run("for i in $(seq 600); do [ -L " + serialName + " ] || break; sleep 0.1; done; "
                             "udevadm settle; [ -L " + serialName + " ] || echo gone"),
                         "gone\n"));
    ASSERT_EQ(machine->command("rx-reset"), "rx reset");
    Peripheral& peerB = machine->connectSecondPeripheral(0xB2);
    peerB.startStream();
    EXPECT_EQ(machine->plugIn(usbSerialDevice(kAdapterB)), "");
    const std::string whileBIsIn = run("for i in $(seq 600); do [ -e /dev/ttyUSB0 ] && break; sleep 0.1; done; "
                                       "udevadm settle; ls -l /dev/serial/by-id/; ls " + serialName + " 2>&1");
    EXPECT_TRUE(contains(whileBIsIn, "usb-QEMU_QEMU_USB_SERIAL_RIGB0002-if00-port0 -> ../../ttyUSB0\n")) << whileBIsIn;
    EXPECT_TRUE(contains(whileBIsIn, serialName + ": No such file or directory\n")) << whileBIsIn;

    // A back, as ttyUSB1: the link finds it, with no call from the host, by
    // its name or (when the link looks before udev has made the name) as the
    // link's own adapter under the kernel's name, and takes none of B's frames.
    EXPECT_EQ(machine->plugIn(usbSerialDevice(kAdapterA)), "");
    peerA.setUnplugged(false);
    ASSERT_TRUE(machine->consoleShows("open port ok", 2)) << machine->console();
    EXPECT_TRUE(contains(run("for i in $(seq 600); do [ -L " + serialName + " ] && break; sleep 0.1; done; "
                             "udevadm settle; readlink " + serialName),
                         "../ttyUSB1\n"));
    EXPECT_EQ(parseRx(machine->command("rx")).foreign, 0) << "frames from adapter B reached the link";
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("after adapter A came back as ttyUSB1"));
    EXPECT_TRUE(contains(run(openAsUser), "Device or resource busy")) << "not exclusive after the reopen";
    peerA.stopStream();
    peerB.stopStream();
    EXPECT_EQ(testsupport::countOf(machine->console(), "padLink: lost"), 1) << machine->console();
}

// The USB serial devices the guest plays on its dummy USB controller
// (gadget.sh), each met by the kernel's own driver of it, and what each was
// asked for: 1,000,000 baud, 8N1, no flow control.
struct GadgetCase {
    const char* kind;
    const char* driver;
    const char* line;
};
const GadgetCase kGadgets[] = {
    // CDC-ACM's line coding has no flow control.
    {"acm", "cdc_acm", "baud=1000000 data=8 parity=none stop=1"},
    {"ch341", "ch341-uart", "baud=1000000 data=8 parity=none stop=1 flow=none"},
    {"cp2102", "cp210x", "baud=1000000 data=8 parity=none stop=1 flow=none"},
    {"pl2303", "pl2303", "baud=1000000 data=8 parity=none stop=1 flow=none"},
};

// The guest plays USB devices where its kernel has the dummy controller and
// the gadget functions: the PC's kernel must; an arm64 kernel without them
// skips these tests.
#ifdef RIG_ARM64
#define SKIP_WITHOUT_GADGETS_ON_ARM64(missing) \
    if (!(missing).empty())                    \
    GTEST_SKIP() << (missing)
#else
#define SKIP_WITHOUT_GADGETS_ON_ARM64(missing)
#endif
#define REQUIRE_GADGETS()                                     \
    const std::string missingGadgets = gadgetsMissing();      \
    SKIP_WITHOUT_GADGETS_ON_ARM64(missingGadgets);            \
    ASSERT_TRUE(missingGadgets.empty()) << missingGadgets

TEST_F(RIG_FIXTURE, EveryUsbSerialDriverCarriesTheLinkAsAskedBothWaysAndThroughAReplug)
{
    REQUIRE_GADGETS();
    for (const GadgetCase& device : kGadgets) {
        SCOPED_TRACE(device.kind);
        const std::string name = std::string("rig") + device.kind, serial = "RIG" + std::string(device.kind);
        const std::string tty = plugGadget(name, device.kind, 0, serial);
        ASSERT_EQ(tty.rfind("/dev/tty", 0), 0u) << tty;
        EXPECT_TRUE(contains(portListing(tty), std::string("driver:        ") + device.driver + "\n"));
        // The link's name for it, as a desktop user's: the port that a
        // stopped link still holds (it never closes its port) keeps the
        // number of the device's kernel name taken until then.
        std::string byId = run("ls /dev/serial/by-id/*" + serial + "*");
        byId.erase(byId.find_last_not_of('\n') + 1);
        ASSERT_EQ(byId.rfind("/dev/serial/by-id/", 0), 0u) << byId;

        const int opened = testsupport::countOf(machine->console(), "open port ok");
        ASSERT_EQ(machine->command("name " + byId), "named " + byId);
        ASSERT_EQ(machine->command("start"), "started");
        ASSERT_TRUE(machine->consoleShows("open port ok", opened + 1)) << machine->console();
        EXPECT_EQ(gadgetLineOnceIs(name, device.line), device.line) << run("gadget.sh requests " + name);

        // The 256 byte values each way.
        ASSERT_EQ(askGadget(name, "send-bytes"), "sent 256");
        EXPECT_EQ(machine->command("expect-bytes"), "bytes ok");
        ASSERT_EQ(machine->command("send-bytes"), "sent 256");
        EXPECT_EQ(askGadget(name, "expect-bytes"), "bytes ok");

        // A stream at the line rate each way, every frame counted.
        ASSERT_EQ(machine->command("rx-reset"), "rx reset");
        const std::string streamedIn = askGadget(name, "stream 3");
        ASSERT_EQ(streamedIn.rfind("streamed ", 0), 0u) << streamedIn;
        const long sentIn = std::stol(streamedIn.substr(9));
        EXPECT_GT(sentIn, 1000);
        RxReport rx;
        auto deadline = Clock::now() + kPatience;
        while ((rx = parseRx(machine->command("rx"))).frames < sentIn && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(rx.frames, sentIn);
        EXPECT_EQ(rx.gaps + rx.corrupt + rx.foreign, 0);
        ASSERT_EQ(askGadget(name, "rx-reset"), "rx reset");
        const std::string streamedOut = machine->command("stream-out 3");
        ASSERT_EQ(streamedOut.rfind("streamed ", 0), 0u) << streamedOut;
        const long sentOut = std::stol(streamedOut.substr(9));
        deadline = Clock::now() + kPatience;
        while ((rx = parseRx(askGadget(name, "rx"))).frames < sentOut && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(rx.frames, sentOut);
        EXPECT_EQ(rx.gaps + rx.corrupt + rx.foreign, 0);

        // Unplugged while streaming and plugged in again: the link finds the
        // device again by itself.
        ASSERT_EQ(askGadget(name, "stream-start"), "streaming");
        ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain(std::string(device.kind) + " before the unplug"));
        const int lost = testsupport::countOf(machine->console(), "padLink: lost " + byId);
        unplugGadget(name);
        ASSERT_TRUE(machine->consoleShows("padLink: lost " + byId, lost + 1)) << machine->console();
        EXPECT_EQ(replugGadget(name).rfind("/dev/tty", 0), 0u);
        ASSERT_TRUE(machine->consoleShows("open port ok", opened + 2)) << machine->console();
        ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain(std::string(device.kind) + " after the replug"));
        EXPECT_EQ(gadgetLineOnceIs(name, device.line), device.line)
            << "asked for again after the replug\n" << run("gadget.sh requests " + name);
        EXPECT_EQ(askGadget(name, "stream-stop").rfind("stopped at ", 0), 0u);
        ASSERT_EQ(machine->command("stop"), "stopped");

        // The udev rule's stable name, by the device's serial number.
        const std::string stable = "/dev/padlink/" + name;
        const std::string installed = run("/bin/padlink udev-rule " + byId + " --name " + name + " --install");
        EXPECT_TRUE(contains(installed, stable + " now leads to /dev/tty")) << installed;
        EXPECT_TRUE(contains(run("cat /etc/udev/rules.d/*-padlink-" + name + ".rules"),
                             "ATTRS{serial}==\"RIG" + std::string(device.kind) + "\""));
        removeGadget(name);
    }
}

// A CP2101 takes at most 921,600 baud: its driver sets that and reports it.
// The link says so, as it does of a UART that keeps its speed.
TEST_F(RIG_FIXTURE, Cp2101ThatCannotMakeOneMegabaudIsNamedOnStandardError)
{
    REQUIRE_GADGETS();
    const std::string tty = plugGadget("slow", "cp2101", 0);
    ASSERT_EQ(tty.rfind("/dev/ttyUSB", 0), 0u) << tty;
    ASSERT_EQ(machine->command("name " + tty), "named " + tty);
    ASSERT_EQ(machine->command("events on"), "events on");
    ASSERT_EQ(machine->command("start"), "started");
    EXPECT_TRUE(machine->consoleShows("open port ok"));
    EXPECT_TRUE(machine->consoleShows("padLink: " + tty + " did not take the line settings: asked for 1000000 baud, "
                                      "8 data bits, the device runs at 921600 baud, 8 data bits"))
        << machine->console();
    // The same as an event, after the open's.
    EXPECT_TRUE(machine->consoleShows("link event: settingsNotTaken " + tty)) << machine->console();
    const std::string console = machine->console();
    const size_t opened = console.find("link event: opened " + tty + ": open port ok");
    const size_t refused = console.find("link event: settingsNotTaken " + tty + ": " + tty +
                                        " did not take the line settings: asked for 1000000 baud");
    EXPECT_NE(opened, std::string::npos) << console;
    EXPECT_NE(refused, std::string::npos) << console;
    EXPECT_LT(opened, refused) << console;
    EXPECT_EQ(gadgetLineOnceIs("slow", kSlowLine), kSlowLine) << run("gadget.sh requests slow");
}

// Two chips alike without a serial number, as cheap CH340 adapters are: the
// listing shows each with its driver, and the udev rule tells them apart by
// the USB port each is plugged into, which keeps its name past a replug.
TEST_F(RIG_FIXTURE, ChipsWithoutASerialNumberAreNamedByTheirUsbPort)
{
    REQUIRE_GADGETS();
    const std::string left = plugGadget("left", "ch341", 0), right = plugGadget("right", "ch341", 1);
    ASSERT_EQ(left.rfind("/dev/ttyUSB", 0), 0u) << left;
    ASSERT_EQ(right.rfind("/dev/ttyUSB", 0), 0u) << right;
    for (const std::string& tty : {left, right}) {
        const std::string listed = portListing(tty);
        EXPECT_TRUE(contains(listed, "driver:        ch341-uart\n")) << listed;
        EXPECT_TRUE(contains(listed, "usb id:        1a86:7523\n")) << listed;
    }
    for (const auto& [name, tty] : {std::pair<std::string, std::string>{"left", left}, {"right", right}}) {
        const std::string installed = run("/bin/padlink udev-rule " + tty + " --name " + name + " --install");
        EXPECT_TRUE(contains(installed, "/dev/padlink/" + name + " now leads to " + tty)) << installed;
        const std::string rule = run("cat /etc/udev/rules.d/*-padlink-" + name + ".rules");
        EXPECT_TRUE(contains(rule, "KERNELS==\"")) << rule;
        EXPECT_FALSE(contains(rule, "ATTRS{serial}")) << rule;
    }
    // Out and back in: each name still leads to the chip on its port.
    unplugGadget("left");
    EXPECT_TRUE(contains(run("ls /dev/padlink/left 2>&1"), "No such file or directory"));
    const std::string back = replugGadget("left");
    EXPECT_TRUE(contains(run("readlink /dev/padlink/left"), "../" + back.substr(5) + "\n"));
    EXPECT_TRUE(contains(run("readlink /dev/padlink/right"), "../" + right.substr(5) + "\n"));
    // And the link on that name opens the chip there, at the speed asked for.
    ASSERT_EQ(machine->command("name /dev/padlink/left"), "named /dev/padlink/left");
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok")) << machine->console();
    EXPECT_EQ(gadgetLineOnceIs("left", kFullSpeedLine), kFullSpeedLine);
    ASSERT_EQ(askGadget("left", "send-bytes"), "sent 256");
    EXPECT_EQ(machine->command("expect-bytes"), "bytes ok");
}

// Linux hands an unplugged adapter's name to whichever adapter comes next.
// The link opens only its own adapter: by serial number on any port, and,
// for adapters without one, by USB port. Another adapter at its name is left
// unopened (no byte of the host's reaches it, none of its bytes reach the
// host); its own is found under its new name. One boot for all of it.
TEST_F(RIG_FIXTURE, TheLinkStaysWithItsOwnAdapterWhateverNameItGets)
{
    const auto plug = [&](const std::string& device) { EXPECT_EQ(machine->plugIn(device), ""); };
    const auto unplug = [&](const std::string& id) { EXPECT_EQ(machine->monitor("device_del " + id), ""); };
    const auto settled = [&](const std::string& node) {
        return run("for i in $(seq 600); do [ -e " + node + " ] && break; sleep 0.1; done; udevadm settle; ls " + node);
    };
    ASSERT_EQ(machine->command("ticks on"), "ticks on");
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok"));
    Peripheral& peerA = machine->peripheral();
    peerA.startStream();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("before the swap"));
    EXPECT_FALSE(peerA.receiveUntil([](const std::vector<uint8_t>& got) { return got.size() >= 10; }).empty());

    // A out, B in: B takes ttyUSB0, and is left alone.
    peerA.setUnplugged(true);
    unplug(kAdapterA.id);
    ASSERT_TRUE(machine->consoleShows("padLink: lost /dev/ttyUSB0")) << machine->console();
    Peripheral& peerB = machine->connectSecondPeripheral(0xB2);
    peerB.startStream();
    plug(usbSerialDevice(kAdapterB));
    const std::string other = "padLink: /dev/ttyUSB0 is now another device (USB 0403:6001 serial RIGB0002 on port ";
    ASSERT_TRUE(machine->consoleShows(other)) << machine->console();
    EXPECT_TRUE(machine->consoleShows("To take the new one, restart the host or call setSerialName"));
    std::this_thread::sleep_for(std::chrono::seconds(3)); // as long as the link took B's bytes before
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";
    EXPECT_EQ(parseRx(machine->command("rx")).foreign, 0) << "frames from adapter B reached the host";

    // A back, as ttyUSB1: found there, with no call from the host.
    peerA.takeReceived();
    const auto plugged = Clock::now();
    plug(usbSerialDevice(kAdapterA));
    peerA.setUnplugged(false);
    ASSERT_TRUE(machine->consoleShows("serial RIGA0001 on port")) << machine->console();
    ASSERT_TRUE(machine->consoleShows("came back as /dev/ttyUSB1 instead of /dev/ttyUSB0")) << machine->console();
    const double foundAfter = std::chrono::duration<double>(Clock::now() - plugged).count();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("after adapter A came back as ttyUSB1"));
    EXPECT_FALSE(peerA.receiveUntil([](const std::vector<uint8_t>& got) { return got.size() >= 10; }).empty())
        << "the host's bytes do not reach adapter A again";
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";
    EXPECT_EQ(testsupport::countOf(machine->console(), other), 1) << "one line per outage";
    RecordProperty("secondsFromPlugToReopenUnderTheNewName", std::to_string(foundAfter));
    std::cout << "adapter A was open again under its new name " << foundAfter << " s after QEMU plugged it in\n";

    // Adapters without a serial number (QEMU's serial= empty: Linux then
    // lists none) are told apart by their USB port.
    peerA.setUnplugged(true);
    unplug(kAdapterA.id);
    unplug(kAdapterB.id);
    ASSERT_TRUE(machine->consoleShows("padLink: lost /dev/ttyUSB1")) << machine->console();
    const std::string noSerialA = "usb-serial,id=plainA,bus=xhci.0,port=1,chardev=" + std::string(kAdapterA.chardev) + ",serial=";
    const std::string noSerialB = "usb-serial,id=plainB,bus=xhci.0,port=2,chardev=" + std::string(kAdapterB.chardev) + ",serial=";
    // B's removal ends a moment after device_del; the host names the path once it is free.
    EXPECT_TRUE(contains(run("for i in $(seq 600); do [ -e /dev/ttyUSB0 ] || break; sleep 0.1; done; udevadm settle; "
                             "ls /dev/ttyUSB0 2>&1"),
                         "No such file"));
    ASSERT_EQ(machine->command("name /dev/ttyUSB0"), "named /dev/ttyUSB0"); // the host takes what comes there
    plug(noSerialA);
    peerA.setUnplugged(false);
    ASSERT_TRUE(machine->consoleShows("open port ok", 3)) << machine->console();
    const std::string serials = run("grep -H . /sys/bus/usb/devices/*/serial");
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("on adapter A without a serial number"));
    ASSERT_FALSE(std::regex_search(serials, std::regex("devices/[0-9]+-[0-9.]+/serial:")))
        << "QEMU's adapter reported a serial number:\n" << serials;
    peerA.setUnplugged(true);
    unplug("plainA");
    ASSERT_TRUE(machine->consoleShows("padLink: lost /dev/ttyUSB0", 2)) << machine->console();
    plug(noSerialB);
    ASSERT_TRUE(machine->consoleShows("padLink: /dev/ttyUSB0 is now another device (USB 0403:6001 without serial number on port"))
        << machine->console();
    plug(noSerialA);
    peerA.setUnplugged(false);
    ASSERT_TRUE(machine->consoleShows("came back as /dev/ttyUSB1 instead of /dev/ttyUSB0", 2)) << machine->console();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("after adapter A without a serial number came back on its port"));
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";

    // A stopped link holds its lost port (ttyUSB1 stays taken): A comes back
    // under yet another name, and the start finds it there by its USB port.
    ASSERT_TRUE(contains(machine->command("ticks off"), "ticks off")); // a send would notice the loss
    ASSERT_EQ(machine->command("stop"), "stopped");
    peerA.setUnplugged(true);
    unplug("plainA");
    plug(noSerialA);
    peerA.setUnplugged(false);
    EXPECT_TRUE(contains(settled("/dev/ttyUSB2"), "/dev/ttyUSB2\n"));
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("padLink: lost /dev/ttyUSB1", 2)) << machine->console();
    ASSERT_TRUE(machine->consoleShows("came back as /dev/ttyUSB2 instead of /dev/ttyUSB0")) << machine->console();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("after a start found adapter A as ttyUSB2"));
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";
    peerA.stopStream();
    peerB.stopStream();
}

// Clone adapters often share one serial number. It names the link's adapter
// only while it is unique: with a twin plugged in beside it, the link no
// longer follows its adapter to another USB port, never opens the twin when
// its own goes, and takes its own again when it comes back on its USB port.
TEST_F(RIG_FIXTURE, AnAdapterThatSharesTheSerialNumberIsNeverTakenForTheLinksOwn)
{
    const auto plug = [&](const std::string& device) { EXPECT_EQ(machine->plugIn(device), ""); };
    const auto unplug = [&](const std::string& id) { EXPECT_EQ(machine->monitor("device_del " + id), ""); };
    const auto settled = [&](const std::string& node) {
        return run("for i in $(seq 600); do [ -e " + node + " ] && break; sleep 0.1; done; udevadm settle; ls " + node);
    };
    const std::string twinA = "usb-serial,id=twinA,bus=xhci.0,port=1,chardev=" + std::string(kAdapterA.chardev) +
                              ",serial=DUP0";
    const std::string twinB = "usb-serial,id=twinB,bus=xhci.0,port=2,chardev=" + std::string(kAdapterB.chardev) +
                              ",serial=DUP0";
    // Adapter A again, on USB port 1 with the clones' serial number.
    Peripheral& peerA = machine->peripheral();
    peerA.setUnplugged(true);
    unplug(kAdapterA.id);
    EXPECT_TRUE(contains(run("for i in $(seq 600); do [ -e /dev/ttyUSB0 ] || break; sleep 0.1; done; udevadm settle; "
                             "ls /dev/ttyUSB0 2>&1"),
                         "No such file"));
    plug(twinA);
    peerA.setUnplugged(false);
    ASSERT_TRUE(contains(settled("/dev/ttyUSB0"), "/dev/ttyUSB0\n"));
    ASSERT_EQ(machine->command("name /dev/ttyUSB0"), "named /dev/ttyUSB0");
    ASSERT_EQ(machine->command("ticks on"), "ticks on");
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok")) << machine->console();
    peerA.startStream();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("on adapter A"));

    // B, with the same serial number, beside it: the link stays on A.
    Peripheral& peerB = machine->connectSecondPeripheral(0xB2);
    peerB.startStream();
    plug(twinB);
    ASSERT_TRUE(contains(settled("/dev/ttyUSB1"), "/dev/ttyUSB1\n"));
    const std::string listed = portListing("/dev/ttyUSB1");
    EXPECT_TRUE(contains(listed, "shares its serial number DUP0 with /dev/ttyUSB0")) << listed;
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("with adapter B beside A"));
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";

    // A out: B is another adapter that stood beside it, and is left unopened.
    peerA.setUnplugged(true);
    unplug("twinA");
    ASSERT_TRUE(machine->consoleShows("padLink: lost /dev/ttyUSB0")) << machine->console();
    const std::string twinNotice = "padLink: /dev/ttyUSB1 (USB 0403:6001 serial DUP0 on port ";
    ASSERT_TRUE(machine->consoleShows(twinNotice)) << machine->console();
    EXPECT_TRUE(machine->consoleShows("but is another adapter that shares it; the link leaves it unopened and waits "
                                      "for its own on USB port "));
    std::this_thread::sleep_for(std::chrono::seconds(3)); // as long as the link took B's bytes before
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";
    EXPECT_EQ(parseRx(machine->command("rx")).foreign, 0) << "frames from adapter B reached the host";
    EXPECT_FALSE(contains(machine->console(), "came back as /dev/ttyUSB1")) << machine->console();

    // A back on its own USB port: the link is on it again, with no call from the host.
    const int opensBefore = testsupport::countOf(machine->console(), "open port ok");
    peerA.takeReceived();
    const auto plugged = Clock::now();
    plug(twinA);
    peerA.setUnplugged(false);
    ASSERT_TRUE(machine->consoleShows("open port ok", opensBefore + 1)) << machine->console();
    const double backAfter = std::chrono::duration<double>(Clock::now() - plugged).count();
    ASSERT_NO_FATAL_FAILURE(expectStreamFlowsAgain("after adapter A came back on its USB port"));
    EXPECT_FALSE(peerA.receiveUntil([](const std::vector<uint8_t>& got) { return got.size() >= 10; }).empty())
        << "the host's bytes do not reach adapter A again";
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";
    EXPECT_EQ(testsupport::countOf(machine->console(), twinNotice), 1) << "one line per outage";
    RecordProperty("secondsFromPlugToReopenOnItsUsbPort", std::to_string(backAfter));
    std::cout << "adapter A was open again " << backAfter << " s after QEMU plugged it in on its USB port\n";

    // Two clones plugged in while the link was stopped, A gone: nothing tells
    // which is the link's, and neither is opened. (C's far end is a buffer nobody reads.)
    ASSERT_TRUE(contains(machine->command("ticks off"), "ticks off")); // a send would notice the loss
    ASSERT_EQ(machine->command("stop"), "stopped");
    unplug("twinB");
    EXPECT_TRUE(contains(run("for i in $(seq 600); do [ -e /dev/ttyUSB1 ] || break; sleep 0.1; done; udevadm settle; "
                             "ls /dev/ttyUSB1 2>&1"),
                         "No such file"));
    peerA.setUnplugged(true);
    unplug("twinA");
    EXPECT_EQ(machine->monitor("chardev-add ringbuf,id=nowhere"), "");
    plug(twinB);
    plug("usb-serial,id=twinC,bus=xhci.0,port=3,chardev=nowhere,serial=DUP0");
    EXPECT_TRUE(contains(settled("/dev/ttyUSB2"), "/dev/ttyUSB2\n"));
    EXPECT_TRUE(contains(settled("/dev/ttyUSB1"), "/dev/ttyUSB1\n"));
    peerB.takeReceived();
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_EQ(machine->command("ticks on"), "ticks on");
    ASSERT_TRUE(machine->consoleShows("padLink: /dev/ttyUSB1 and /dev/ttyUSB2 both have the identity of the link's "
                                      "device (USB 0403:6001 serial DUP0 on port "))
        << machine->console();
    EXPECT_TRUE(machine->consoleShows("cannot be told apart by it, so the link opens none of them; name the adapter "
                                      "by its USB port with a udev rule (padlink udev-rule), or call setSerialName"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(peerB.takeReceived().size(), 0u) << "the host's bytes reached adapter B";
    EXPECT_EQ(parseRx(machine->command("rx")).foreign, 0) << "frames from adapter B reached the host";
    EXPECT_EQ(testsupport::countOf(machine->console(), "open port ok"), opensBefore + 1) << machine->console();
    peerA.stopStream();
    peerB.stopStream();
}

// Only the PC has a 16550 beside its console.
#ifndef RIG_ARM64
TEST_F(RIG_FIXTURE, UartThatCannotMakeOneMegabaudIsNamedOnStandardError)
{
    ASSERT_EQ(machine->command("name /dev/ttyS1"), "named /dev/ttyS1");
    ASSERT_EQ(machine->command("start"), "started");
    EXPECT_TRUE(machine->consoleShows("open port ok"));
    EXPECT_TRUE(machine->consoleShows("padLink: /dev/ttyS1 did not take the line settings: asked for 1000000 "
                                      "baud, 8 data bits, the device runs at 9600 baud, 8 data bits"))
        << machine->console();
    // The probe: the free adapter takes the speed; the UART the link holds
    // is left alone.
    ASSERT_EQ(machine->command("run /bin/padlink ports -v --probe"), "ran 0");
    const std::string console = machine->console();
    const size_t adapter = console.find("\n/dev/ttyUSB0"), uart = console.find("\n/dev/ttyS1");
    ASSERT_NE(adapter, std::string::npos) << console;
    ASSERT_NE(uart, std::string::npos) << console;
    EXPECT_NE(console.find("1000000 8N1:   taken", adapter), std::string::npos) << console;
    EXPECT_NE(console.find("1000000 8N1:   not checked: held by another program", uart), std::string::npos) << console;
}

// A UART an earlier program left unable to receive (-cread) and watching the
// modem lines (-clocal): the link's line receives and ignores them.
TEST_F(RIG_FIXTURE, UartLeftWithoutReceiveAndLocalGetsBothFromTheLink)
{
    run("stty -F /dev/ttyS1 -cread -clocal");
    const std::string left = run("stty -F /dev/ttyS1 -a");
    ASSERT_TRUE(std::regex_search(left, std::regex("(^|\\s)-cread(\\s|$)"))) << left;
    ASSERT_TRUE(std::regex_search(left, std::regex("(^|\\s)-clocal(\\s|$)"))) << left;
    ASSERT_EQ(machine->command("name /dev/ttyS1"), "named /dev/ttyS1");
    ASSERT_EQ(machine->command("start"), "started");
    ASSERT_TRUE(machine->consoleShows("open port ok"));
    const std::string linked = run("stty -F /dev/ttyS1 -a");
    EXPECT_TRUE(std::regex_search(linked, std::regex("(^|\\s)cread(\\s|$)"))) << linked;
    EXPECT_TRUE(std::regex_search(linked, std::regex("(^|\\s)clocal(\\s|$)"))) << linked;
}

// padlink monitor on that UART: its banner names the speed the line really
// runs at, with monitor's own warning in place of the library's report.
TEST_F(RIG_FIXTURE, MonitorOnAUartThatKeepsItsSpeedNamesThatSpeed)
{
    const std::string shown = run("echo hi | /bin/padlink monitor /dev/ttyS1 --reply-wait 0 2>&1");
    EXPECT_TRUE(contains(shown, "padlink: warning: /dev/ttyS1 runs at 9600 baud with 8 data bits")) << shown;
    EXPECT_TRUE(contains(shown, "monitoring /dev/ttyS1 at 9600 baud 8N1")) << shown;
    EXPECT_FALSE(contains(shown, "did not take the line settings")) << shown;
}
#endif

#ifdef RIG_ARM64
// The suite's test programs as the arm64 cross build made them, each run in
// the guest with the cross-built library, on the arm64 kernel's terminals;
// one that fails shows its own output here.
TEST_F(RIG_FIXTURE, EveryTestProgramOfTheCrossBuildPassesInTheGuest)
{
    // A whole test program under emulation: minutes, not seconds.
    constexpr auto kProgramPatience = std::chrono::seconds(900);
    std::istringstream listing(run("cat /suite/programs"));
    std::vector<std::string> programs;
    for (std::string line; std::getline(listing, line);)
        if (line.rfind('/', 0) == 0)
            programs.push_back(line);
    ASSERT_FALSE(programs.empty()) << "the guest holds no test program";
    for (const std::string& program : programs) {
        const size_t from = machine->console().size();
        // Each test in a process of its own, as ctest runs them here.
        const std::string answer = machine->command("run /suite/run_test_program.sh " + program, kProgramPatience);
        const std::string printed = machine->console().substr(from);
        EXPECT_EQ(answer, "ran 0") << program << " in the guest:\n" << printed;
        if (answer == "ran 0")
            std::cout << printed << std::flush; // its summary, and what it skipped
    }
}
#endif
