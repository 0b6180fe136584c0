// SPDX-License-Identifier: MIT
// A USB serial device played inside the rig's guest, on the gadget side of
// the dummy USB controller, for the test to check the link on the kernel's
// own driver of that device (tests/kernel/gadget.sh plugs it in):
//
//   usbChip KIND FUNCTIONFS_DIR CONTROL_DIR   a chip (ch341, cp2102, cp2101,
//       pl2303) through FunctionFS: its descriptors, its answers to the
//       driver's control requests (chipModels.h), its bulk data;
//   usbChip tty TTY CONTROL_DIR               the far end of the kernel's own
//       ACM function (/dev/ttyGS*), whose requests usbmon records instead:
//   usbChip usbmon /dev/usbmonN CONTROL_DIR   the control requests on bus N.
//
// It plays the peripheral on the chip's serial line: it counts what the link
// sends and sends what a command asks for. Commands come one a line through
// the FIFO CONTROL_DIR/commands, each answered by one line appended to
// CONTROL_DIR/answers:
//   send-bytes | expect-bytes | rx | rx-reset    as the guest agent's
//   stream SECONDS       numbered frames at the line rate, then "streamed N"
//   stream-start | stream-stop   frames until stopped (sequence numbers go on)
// A chip appends each control request to CONTROL_DIR/requests
// (chipModels.h's describeRequest) and keeps the line settings they set in
// CONTROL_DIR/line.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/functionfs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "chipModels.h"
#include "frameTraffic.h"

namespace {

using rigtraffic::Clock;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "usbChip: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

bool writeAllTo(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void appendLine(const std::string& path, const std::string& line)
{
    std::ofstream(path, std::ios::app) << line << '\n';
}

// Puts `text` at `path` whole: written aside and renamed into place, so that
// a reader never sees the file emptied or half written.
void replaceFile(const std::string& path, const std::string& text)
{
    const std::string aside = path + ".new";
    std::ofstream(aside) << text;
    std::rename(aside.c_str(), path.c_str());
}

// The chip's serial line as its bulk endpoints carry it.
class SerialLine {
public:
    virtual ~SerialLine() = default;
    // Some bytes from the link; waits for them.
    virtual size_t read(uint8_t* buffer, size_t size) = 0;
    // Every byte to the link, waiting while the device is unplugged.
    virtual bool write(const uint8_t* data, size_t size) = 0;
};

// FunctionFS endpoint files. A chip hands on what comes from the link packet
// by packet, and ends what it sends with a short packet, as the host's
// driver reads whole transfers of several packets: a FunctionFS read
// completes only when full or at a short packet, so the line is read through
// a queue of asynchronous reads of one packet each, and a write whose last
// packet would be full sends its last byte on its own. I/O waits while the
// function is disabled (unplugged); a transfer the unplug cuts short fails
// and is tried again. The packets are full speed's, the dummy controller's
// speed in the rig, as the chips' own.
class FunctionFsLine : public SerialLine {
public:
    FunctionFsLine(const std::string& in, size_t inPacket, const std::string& out, size_t outPacket)
        : in_(open(in.c_str(), O_RDWR)), out_(open(out.c_str(), O_RDWR)), inPacket_(inPacket),
          buffers_(kQueued, std::vector<uint8_t>(outPacket)), requests_(kQueued)
    {
        if (in_ < 0 || out_ < 0)
            fail("cannot open the bulk endpoints " + in + " and " + out);
        if (syscall(SYS_io_setup, kQueued, &context_) != 0)
            fail("io_setup failed");
        for (size_t i = 0; i < kQueued; ++i)
            queueRead(i);
    }

    size_t read(uint8_t* buffer, size_t size) override
    {
        for (;;) {
            io_event event{};
            if (syscall(SYS_io_getevents, context_, 1, 1, &event, nullptr) != 1)
                continue;
            const size_t slot = event.data;
            size_t got = 0;
            if (event.res > 0) {
                got = std::min(size, static_cast<size_t>(event.res));
                std::memcpy(buffer, buffers_[slot].data(), got);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // unplugged
            }
            queueRead(slot);
            if (got > 0)
                return got;
        }
    }

    bool write(const uint8_t* data, size_t size) override
    {
        if (size > 1 && size % inPacket_ == 0)
            return writeWhole(data, size - 1) && writeWhole(data + size - 1, 1);
        return writeWhole(data, size);
    }

private:
    static constexpr size_t kQueued = 64;

    // Queues the read of one packet into slot `slot`, waiting (in
    // io_submit) while the function is disabled.
    void queueRead(size_t slot)
    {
        iocb& request = requests_[slot];
        request = iocb{};
        request.aio_fildes = static_cast<uint32_t>(out_);
        request.aio_lio_opcode = IOCB_CMD_PREAD;
        request.aio_buf = reinterpret_cast<uintptr_t>(buffers_[slot].data());
        request.aio_nbytes = buffers_[slot].size();
        request.aio_data = slot;
        iocb* list[] = {&request};
        while (syscall(SYS_io_submit, context_, 1, list) != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    bool writeWhole(const uint8_t* data, size_t size)
    {
        for (;;) {
            const ssize_t n = ::write(in_, data, size);
            if (n == static_cast<ssize_t>(size))
                return true;
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int in_, out_;
    const size_t inPacket_;
    aio_context_t context_ = 0;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<iocb> requests_;
};

// The ACM function's tty. An unplug hangs it up: it is opened again.
class TtyLine : public SerialLine {
public:
    explicit TtyLine(std::string path) : path_(std::move(path)) { reopen(-1); }

    size_t read(uint8_t* buffer, size_t size) override
    {
        for (;;) {
            const int fd = fd_;
            const ssize_t n = ::read(fd, buffer, size);
            if (n > 0)
                return static_cast<size_t>(n);
            if (n < 0 && errno == EINTR)
                continue;
            reopen(fd);
        }
    }

    bool write(const uint8_t* data, size_t size) override
    {
        for (;;) {
            const int fd = fd_;
            if (writeAllTo(fd, data, size))
                return true;
            // What a hung-up tty took is lost with the outage, as on a real line.
            reopen(fd);
        }
    }

private:
    // Opens the tty afresh unless another thread already has since `stale`.
    void reopen(int stale)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ != stale)
            return;
        if (stale >= 0) {
            close(stale);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        int fd;
        while ((fd = open(path_.c_str(), O_RDWR | O_NOCTTY)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        termios settings{};
        if (tcgetattr(fd, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(fd, TCSANOW, &settings);
        }
        fd_ = fd;
    }

    const std::string path_;
    std::mutex mutex_;
    std::atomic<int> fd_{-1};
};

// Descriptors of one interface at one speed, as FunctionFS takes them.
void appendInterface(std::vector<uint8_t>& out, const usbchip::InterfaceShape& shape, bool highSpeed)
{
    const uint8_t interface[] = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0,
                                 static_cast<uint8_t>(shape.endpoints.size()), shape.interfaceClass,
                                 shape.interfaceSubClass, shape.interfaceProtocol, 0};
    out.insert(out.end(), interface, interface + sizeof interface);
    uint8_t number = 1;
    for (const usbchip::Endpoint& endpoint : shape.endpoints) {
        const bool interrupt = endpoint.kind == usbchip::EndpointKind::InterruptIn;
        const bool in = endpoint.kind != usbchip::EndpointKind::BulkOut;
        const uint16_t packet = highSpeed && !interrupt ? 512 : endpoint.fullSpeedPacket;
        const uint8_t descriptor[] = {USB_DT_ENDPOINT_SIZE,
                                      USB_DT_ENDPOINT,
                                      static_cast<uint8_t>(number++ | (in ? USB_DIR_IN : USB_DIR_OUT)),
                                      static_cast<uint8_t>(interrupt ? USB_ENDPOINT_XFER_INT : USB_ENDPOINT_XFER_BULK),
                                      static_cast<uint8_t>(packet & 0xff),
                                      static_cast<uint8_t>(packet >> 8),
                                      static_cast<uint8_t>(interrupt ? (highSpeed ? 4 : 1) : 0)};
        out.insert(out.end(), descriptor, descriptor + sizeof descriptor);
    }
}

void appendLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// Writes the function's descriptors and (no) strings to ep0; FunctionFS then
// makes the endpoint files. Control requests to the device, where the chips'
// vendor requests go, reach this function too (FUNCTIONFS_ALL_CTRL_RECIP).
void describeFunction(int ep0, const usbchip::InterfaceShape& shape)
{
    std::vector<uint8_t> fullSpeed, highSpeed;
    appendInterface(fullSpeed, shape, false);
    appendInterface(highSpeed, shape, true);
    const uint32_t count = 1 + static_cast<uint32_t>(shape.endpoints.size());
    std::vector<uint8_t> blob;
    appendLe32(blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    appendLe32(blob, 0); // the length, below
    appendLe32(blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    appendLe32(blob, count);
    appendLe32(blob, count);
    blob.insert(blob.end(), fullSpeed.begin(), fullSpeed.end());
    blob.insert(blob.end(), highSpeed.begin(), highSpeed.end());
    const auto length = static_cast<uint32_t>(blob.size());
    std::memcpy(blob.data() + 4, &length, 4); // little-endian machines only, as the guests are
    if (!writeAllTo(ep0, blob.data(), blob.size()))
        fail("FunctionFS refused the descriptors");
    std::vector<uint8_t> strings;
    appendLe32(strings, FUNCTIONFS_STRINGS_MAGIC);
    appendLe32(strings, 16);
    appendLe32(strings, 0); // strings
    appendLe32(strings, 0); // languages
    if (!writeAllTo(ep0, strings.data(), strings.size()))
        fail("FunctionFS refused the strings");
}

// Answers the control requests that reach ep0, as the chip would, and
// records each. FunctionFS acknowledges a request by a read or write of its
// data stage in its direction and stalls it by one in the other.
void serveControlRequests(int ep0, usbchip::ChipModel& chip, const std::string& controlDir)
{
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = read(ep0, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("ep0 read failed");
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            if (events[i].type != FUNCTIONFS_SETUP)
                continue;
            const usb_ctrlrequest& request = events[i].u.setup;
            std::vector<uint8_t> data;
            bool stalled = false;
            if (request.bRequestType & USB_DIR_IN) {
                const std::optional<std::vector<uint8_t>> reply = chip.answer(request);
                stalled = !reply;
                if (reply) {
                    data = *reply;
                    (void)!write(ep0, data.data(), data.size());
                } else {
                    (void)!read(ep0, nullptr, 0);
                }
            } else {
                data.resize(le16toh(request.wLength));
                const ssize_t got = read(ep0, data.data(), data.size());
                data.resize(got > 0 ? static_cast<size_t>(got) : 0);
                chip.take(request, data);
            }
            appendLine(controlDir + "/requests", usbchip::describeRequest(request, data, stalled));
            const std::string line = chip.lineSettings();
            if (!line.empty())
                replaceFile(controlDir + "/line", line + '\n');
        }
    }
}

// The control requests on a USB bus, as usbmon's binary interface gives
// them (its text interface drops events once a few dozen wait, as a stream's
// bulk transfers make them; the binary one keeps them in a ring of
// megabytes): each request submitted, appended to CONTROL_DIR/requests as a
// chip records its own. For the kernel's ACM function, which cannot tell
// what it was asked.
[[noreturn]] void recordControlRequests(const std::string& monitor, const std::string& controlDir)
{
    constexpr unsigned long kSetRingSize = 0x9204; // MON_IOCT_RING_SIZE
    constexpr size_t kHeader = 48;                 // struct mon_bin_hdr as read() gives it
    const int fd = open(monitor.c_str(), O_RDONLY);
    if (fd < 0)
        fail("cannot open " + monitor);
    if (ioctl(fd, kSetRingSize, 8 * 1024 * 1024) != 0)
        fail("cannot enlarge usbmon's ring");
    std::ofstream(controlDir + "/requests", std::ios::app).flush();
    std::vector<uint8_t> event(kHeader + 65536);
    for (;;) {
        const ssize_t n = read(fd, event.data(), event.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < static_cast<ssize_t>(kHeader))
            fail("usbmon read failed");
        const char type = static_cast<char>(event[8]);
        const uint8_t transfer = event[9], setupFlag = event[14];
        constexpr uint8_t kControl = 2;
        if (type != 'S' || transfer != kControl || setupFlag != 0)
            continue;
        usb_ctrlrequest request{};
        std::memcpy(&request, event.data() + 40, sizeof request);
        const std::vector<uint8_t> data(event.begin() + kHeader, event.begin() + n);
        appendLine(controlDir + "/requests", usbchip::describeRequest(request, data, false));
    }
}

// The peripheral on the chip's serial line, driven by commands.
class Peripheral {
public:
    Peripheral(SerialLine& line, std::string controlDir) : line_(line), controlDir_(std::move(controlDir))
    {
        std::thread([this] { receive(); }).detach();
    }
    ~Peripheral()
    {
        streaming_ = false;
        if (streamer_.joinable())
            streamer_.join();
    }

    void serveCommands()
    {
        const std::string fifo = controlDir_ + "/commands";
        // Open for writing too, so that the FIFO never reads as ended between
        // two writers.
        FILE* commands = std::fopen(fifo.c_str(), "r+");
        if (!commands)
            fail("cannot open " + fifo);
        char text[256];
        while (std::fgets(text, sizeof text, commands)) {
            std::string command(text);
            while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
                command.pop_back();
            appendLine(controlDir_ + "/answers", handle(command));
        }
    }

private:
    void receive()
    {
        uint8_t buffer[4096];
        for (;;) {
            const size_t n = line_.read(buffer, sizeof buffer);
            receiver_.onBytes(buffer, n);
        }
    }

    bool sendAll(const uint8_t* data, size_t size) { return line_.write(data, size); }

    std::string handle(const std::string& command)
    {
        const auto send = [this](const uint8_t* data, size_t size) { return sendAll(data, size); };
        if (command == "send-bytes") {
            const std::vector<uint8_t> bytes = rigtraffic::allByteValues();
            return sendAll(bytes.data(), bytes.size()) ? "sent 256" : "send failed";
        }
        if (command == "expect-bytes")
            return receiver_.expectAllByteValues();
        if (command == "rx")
            return receiver_.report();
        if (command == "rx-reset") {
            receiver_.reset();
            return "rx reset";
        }
        if (command.rfind("stream ", 0) == 0) {
            const auto end = Clock::now() + std::chrono::duration<double>(std::atof(command.c_str() + 7));
            return rigtraffic::streamFrames(
                rigtraffic::kPeripheralFill, sequence_, [&] { return Clock::now() < end; }, send);
        }
        if (command == "stream-start") {
            if (streamer_.joinable())
                return "already streaming";
            streaming_ = true;
            streamer_ = std::thread([this, send] {
                rigtraffic::streamFrames(
                    rigtraffic::kPeripheralFill, sequence_, [this] { return streaming_.load(); }, send);
            });
            return "streaming";
        }
        if (command == "stream-stop") {
            streaming_ = false;
            if (streamer_.joinable())
                streamer_.join();
            return "stopped at " + std::to_string(sequence_);
        }
        return "unknown command " + command;
    }

    SerialLine& line_;
    const std::string controlDir_;
    rigtraffic::FrameReceiver receiver_{rigtraffic::kHostFill};
    uint32_t sequence_ = 0;
    std::atomic<bool> streaming_{false};
    std::thread streamer_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: usbChip ch341|cp2102|cp2101|pl2303 FUNCTIONFS_DIR CONTROL_DIR\n"
                             "       usbChip tty TTY CONTROL_DIR\n"
                             "       usbChip usbmon /dev/usbmonN CONTROL_DIR\n");
        return 2;
    }
    const std::string kind = argv[1], where = argv[2], controlDir = argv[3];
    mkfifo((controlDir + "/commands").c_str(), 0600);
    std::ofstream(controlDir + "/answers", std::ios::app).flush();
    if (kind == "usbmon")
        recordControlRequests(where, controlDir);
    if (kind == "tty") {
        TtyLine line(where);
        Peripheral(line, controlDir).serveCommands();
        return 0;
    }
    const std::unique_ptr<usbchip::ChipModel> chip = usbchip::makeChipModel(kind);
    if (!chip) {
        std::fprintf(stderr, "usbChip: no chip %s\n", kind.c_str());
        return 2;
    }
    const int ep0 = open((where + "/ep0").c_str(), O_RDWR);
    if (ep0 < 0)
        fail("cannot open " + where + "/ep0");
    const usbchip::InterfaceShape shape = chip->shape();
    describeFunction(ep0, shape);
    std::ofstream(controlDir + "/requests", std::ios::app).flush();
    // The bulk endpoints' files, by their place among the descriptors.
    std::string in, out;
    size_t inPacket = 64, outPacket = 64;
    for (size_t i = 0; i < shape.endpoints.size(); ++i) {
        const std::string file = where + "/ep" + std::to_string(i + 1);
        if (shape.endpoints[i].kind == usbchip::EndpointKind::BulkIn) {
            in = file;
            inPacket = shape.endpoints[i].fullSpeedPacket;
        } else if (shape.endpoints[i].kind == usbchip::EndpointKind::BulkOut) {
            out = file;
            outPacket = shape.endpoints[i].fullSpeedPacket;
        }
    }
    std::thread([&] { serveControlRequests(ep0, *chip, controlDir); }).detach();
    FunctionFsLine line(in, inPacket, out, outPacket);
    Peripheral(line, controlDir).serveCommands();
    return 0;
}
