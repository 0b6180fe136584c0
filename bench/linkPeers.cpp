// SPDX-License-Identifier: MIT
// Side-by-side measurement of serial readers on the same kind of
// pseudo-terminal: the library's link, a plain epoll reader (the practical
// limit of this machine), libserialport and Boost.Asio's serial_port.
//
// For each reader: delivery latency and loss at the line rate (100,000 B/s of
// 64-byte frames, each stamped just before it is written), CPU per megabyte,
// unpaced throughput, and idle CPU and wake-ups per second of the reader
// thread (from /proc: schedstat run time and voluntary context switches).
//
// usage: linkPeers [--seconds S] [--only NAME]   prints a Markdown table

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <libserialport.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "rawPty.h"
#include "stdoutAside.h"
#include "padLink/padLinkDriver.h"
#include "virtualPeripheral.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::function<void(const uint8_t*, size_t)>;

// ---- readers under test ------------------------------------------------------

class Reader {
public:
    virtual ~Reader() = default;
    virtual const char* name() const = 0;
    virtual void open(const std::string& path) = 0;
    virtual void start(Bytes onBytes) = 0;
    virtual void stop() = 0;
};

class PadLinkReader : public Reader {
public:
    const char* name() const override { return "libpadLink link"; }
    void open(const std::string& path) override { setSerialName(path); }
    void start(Bytes onBytes) override
    {
        registerRecDataCallback([onBytes](const char* data, int length) {
            onBytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
        });
        startPadLink();
    }
    void stop() override
    {
        stopPadLink();
        unrigsterRecDataCallback(0);
    }
};

class EpollReader : public Reader {
public:
    const char* name() const override { return "epoll reader"; }
    void open(const std::string& path) override
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        tcgetattr(fd_, &raw);
        cfmakeraw(&raw);
        cfsetspeed(&raw, B1000000);
        tcsetattr(fd_, TCSANOW, &raw);
    }
    void start(Bytes onBytes) override
    {
        wake_ = eventfd(0, EFD_NONBLOCK);
        thread_ = std::thread([this, onBytes] {
            const int poller = epoll_create1(0);
            epoll_event in{EPOLLIN, {}}, stop{EPOLLIN, {}};
            in.data.fd = fd_;
            stop.data.fd = wake_;
            epoll_ctl(poller, EPOLL_CTL_ADD, fd_, &in);
            epoll_ctl(poller, EPOLL_CTL_ADD, wake_, &stop);
            uint8_t buffer[4096];
            for (bool running = true; running;) {
                epoll_event ready[2];
                const int n = epoll_wait(poller, ready, 2, -1);
                for (int i = 0; i < n; ++i) {
                    if (ready[i].data.fd == wake_) {
                        running = false;
                        continue;
                    }
                    ssize_t got;
                    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0)
                        onBytes(buffer, static_cast<size_t>(got));
                }
            }
            ::close(poller);
        });
    }
    void stop() override
    {
        const uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) != sizeof one)
            std::perror("eventfd");
        thread_.join();
        ::close(wake_);
    }

private:
    int fd_ = -1, wake_ = -1;
    std::thread thread_;
};

class LibserialportReader : public Reader {
public:
    const char* name() const override { return "libserialport"; }
    void open(const std::string& path) override
    {
        if (sp_get_port_by_name(path.c_str(), &port_) != SP_OK)
            throw std::runtime_error("sp_get_port_by_name refuses " + path + ": " + sp_last_error_message());
        if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK)
            throw std::runtime_error(std::string("sp_open fails: ") + sp_last_error_message());
        sp_set_baudrate(port_, 1000000);
        sp_set_bits(port_, 8);
        sp_set_parity(port_, SP_PARITY_NONE);
        sp_set_stopbits(port_, 1);
        sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE);
    }
    void start(Bytes onBytes) override
    {
        running_ = true;
        thread_ = std::thread([this, onBytes] {
            uint8_t buffer[4096];
            while (running_) {
                // Blocks until bytes arrive; the time-out only lets stop() be seen.
                const int got = sp_blocking_read_next(port_, buffer, sizeof buffer, 100);
                if (got > 0)
                    onBytes(buffer, static_cast<size_t>(got));
            }
        });
    }
    void stop() override
    {
        running_ = false;
        thread_.join();
    }

private:
    sp_port* port_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class AsioReader : public Reader {
public:
    const char* name() const override { return "Boost.Asio serial_port"; }
    void open(const std::string& path) override
    {
        port_.open(path);
        boost::system::error_code ignored;
        port_.set_option(boost::asio::serial_port_base::baud_rate(1000000), ignored);
        port_.set_option(boost::asio::serial_port_base::character_size(8), ignored);
        port_.set_option(boost::asio::serial_port_base::flow_control(), ignored);
    }
    void start(Bytes onBytes) override
    {
        onBytes_ = std::move(onBytes);
        io_.restart();
        work_.emplace(io_.get_executor());
        readNext();
        thread_ = std::thread([this] { io_.run(); });
    }
    void stop() override
    {
        boost::asio::post(io_, [this] { port_.cancel(); });
        work_.reset();
        thread_.join();
    }

private:
    void readNext()
    {
        port_.async_read_some(boost::asio::buffer(buffer_), [this](boost::system::error_code error, size_t got) {
            if (error)
                return;
            onBytes_(buffer_, got);
            readNext();
        });
    }
    boost::asio::io_context io_;
    boost::asio::serial_port port_{io_};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    uint8_t buffer_[4096];
    Bytes onBytes_;
    std::thread thread_;
};

// ---- the reader thread's cost, from /proc --------------------------------------

std::set<int> taskIds()
{
    std::set<int> ids;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ids.insert(std::atoi(entry->d_name));
    closedir(tasks);
    return ids;
}

struct ThreadCost {
    double cpuSeconds = 0;
    long wakeups = 0;

    static ThreadCost of(int tid)
    {
        ThreadCost cost;
        const std::string folder = "/proc/self/task/" + std::to_string(tid);
        std::ifstream schedstat(folder + "/schedstat");
        long long runNs = 0;
        schedstat >> runNs;
        cost.cpuSeconds = static_cast<double>(runNs) / 1e9;
        std::ifstream status(folder + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                cost.wakeups = std::atol(line.c_str() + 24);
        return cost;
    }
    ThreadCost operator-(const ThreadCost& earlier) const
    {
        return {cpuSeconds - earlier.cpuSeconds, wakeups - earlier.wakeups};
    }
};

// Runs `start` and returns the thread it started in this process.
template <typename Start>
int newThreadOf(Start start)
{
    const std::set<int> before = taskIds();
    start();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (int id : taskIds())
            if (!before.count(id))
                return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("no reader thread found");
}

// The thread's share of a core and its wake-ups a second over `seconds`.
void restingCost(int tid, double seconds, double& cpuPct, double& wakeupsPerSecond)
{
    const ThreadCost before = ThreadCost::of(tid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ThreadCost cost = ThreadCost::of(tid) - before;
    cpuPct = cost.cpuSeconds / seconds * 100;
    wakeupsPerSecond = static_cast<double>(cost.wakeups) / seconds;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- scenarios ------------------------------------------------------------------

struct Reception {
    std::mutex mutex;
    padlinkkit::FrameParser parser;
    padlinkkit::SequenceCounter counter;
    uint64_t bytes = 0;
    std::vector<int64_t> latencyNs;

    void onBytes(const uint8_t* data, size_t size)
    {
        const int64_t now = padlinkkit::steadyNanos();
        std::lock_guard<std::mutex> lock(mutex);
        bytes += size;
        parser.feed(data, size, [&](const padlinkkit::Frame& frame) {
            counter.count(frame);
            if (frame.checkOk)
                latencyNs.push_back(now - padlinkkit::sendTimeOf(frame));
        });
    }
};

struct Result {
    double p50Ms = 0, p99Ms = 0;
    uint64_t framesSent = 0, framesGot = 0, lost = 0, corrupt = 0, reordered = 0;
    double cpuPerMB = 0;     // CPU seconds per megabyte received, line rate
    double lineCpuPct = 0;   // CPU % of one core at the line rate
    double unpacedMBps = 0;
    double idleCpuPct = 0;
    double idleWakeups = 0;  // per second
};

// The link while its device is away (the kit's own addition to the polling
// reader): its rest, its return, and a stop meanwhile.
struct AwayResult {
    double cpuPct = 0, wakeups = 0;          // at rest, per second
    double backMeanMs = 0, backMaxMs = 0;    // node appears -> first byte delivered
    double stopMedianMs = 0, stopMaxMs = 0;  // stopPadLink while away
    int rounds = 0;
};

double percentileMs(std::vector<int64_t> samples, double fraction)
{
    if (samples.empty())
        return 0;
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return static_cast<double>(samples[at]) / 1e6;
}

// One frame with the time of writing in its payload.
std::vector<uint8_t> stampedFrame(uint32_t sequence)
{
    std::vector<uint8_t> frame;
    padlinkkit::appendStampedFrame(frame, sequence, 57);
    return frame;
}

void writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

class Bench {
public:
    Bench(Reader& reader, double seconds) : reader_(reader), seconds_(seconds)
    {
        const padlinkkit::RawPty pty = padlinkkit::openRawPty();
        master_ = pty.master;
        slave_ = pty.slave;
        reader_.open(pty.path);
    }
    ~Bench()
    {
        if (master_ >= 0)
            ::close(master_);
        ::close(slave_);
    }

    Result run()
    {
        Result result;
        lineRate(result);
        unpaced(result);
        idle(result);
        return result;
    }

private:
    // Starts the reader and finds its thread among this process's tasks.
    int startReader(Reception& reception)
    {
        return newThreadOf([&] {
            reader_.start([&reception](const uint8_t* data, size_t size) { reception.onBytes(data, size); });
        });
    }

    void lineRate(Result& result)
    {
        Reception reception;
        const int tid = startReader(reception);
        const ThreadCost before = ThreadCost::of(tid);
        const auto period = std::chrono::nanoseconds(static_cast<long long>(64 / padlinkkit::kLineBytesPerSecond * 1e9));
        const auto start = Clock::now();
        uint32_t sequence = 0;
        for (auto due = start; due - start < std::chrono::duration<double>(seconds_); due += period) {
            std::this_thread::sleep_until(due);
            writeAll(master_, stampedFrame(sequence++));
        }
        waitFor([&] { return received(reception) >= sequence; });
        const ThreadCost cost = ThreadCost::of(tid) - before;
        reader_.stop();

        std::lock_guard<std::mutex> lock(reception.mutex);
        result.framesSent = sequence;
        result.framesGot = reception.counter.frames;
        result.lost = sequence - std::min<uint64_t>(sequence, reception.counter.frames);
        result.corrupt = reception.counter.corrupt;
        result.reordered = reception.counter.reordered;
        result.p50Ms = percentileMs(reception.latencyNs, 0.50);
        result.p99Ms = percentileMs(reception.latencyNs, 0.99);
        result.cpuPerMB = cost.cpuSeconds / (static_cast<double>(reception.bytes) / 1e6);
        result.lineCpuPct = cost.cpuSeconds / seconds_ * 100;
    }

    void unpaced(Result& result)
    {
        Reception reception;
        startReader(reception);
        std::vector<uint8_t> block;
        uint32_t sequence = 0;
        for (int i = 0; i < 64; ++i) // 4 KiB of frames per write
            for (uint8_t byte : stampedFrame(sequence++))
                block.push_back(byte);
        const int blocking = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, blocking & ~O_NONBLOCK);
        const auto start = Clock::now();
        uint64_t written = 0;
        while (Clock::now() - start < std::chrono::duration<double>(seconds_)) {
            writeAll(master_, block);
            written += block.size();
        }
        waitFor([&] { return receivedBytes(reception) >= written; });
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        reader_.stop();
        result.unpacedMBps = static_cast<double>(written) / elapsed / 1e6;
    }

    void idle(Result& result)
    {
        Reception reception;
        const int tid = startReader(reception);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        restingCost(tid, seconds_, result.idleCpuPct, result.idleWakeups);
        reader_.stop();
    }

    static uint64_t received(Reception& reception)
    {
        std::lock_guard<std::mutex> lock(reception.mutex);
        return reception.counter.frames + reception.counter.corrupt;
    }
    static uint64_t receivedBytes(Reception& reception)
    {
        std::lock_guard<std::mutex> lock(reception.mutex);
        return reception.bytes;
    }
    template <typename Done>
    static void waitFor(Done done)
    {
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (!done() && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Reader& reader_;
    double seconds_;
    int master_ = -1, slave_ = -1;
};

// The link on a device path in a scratch folder, whose node comes and goes
// as a replugged adapter's does: a symbolic link to a fresh pseudo-terminal
// appears, and vanishes when the far side closes.
class LinkAway {
public:
    explicit LinkAway(double seconds) : seconds_(seconds)
    {
        char folder[] = "/tmp/linkPeers-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            throw std::runtime_error("mkdtemp");
        folder_ = folder;
        device_ = folder_ + "/device";
    }
    ~LinkAway()
    {
        stopPadLink();
        unrigsterRecDataCallback(0);
        if (peer_ >= 0)
            ::close(peer_);
        std::remove(device_.c_str());
        ::rmdir(folder_.c_str());
    }

    // Call with the link's earlier device gone (its far side closed).
    AwayResult run()
    {
        AwayResult result;
        setSerialName(device_);
        registerRecDataCallback([this](const char*, int) { arrived_ = true; });
        const int tid = newThreadOf([] { startPadLink(); });
        waitUntilAway();
        // The link has had its device, and waits for that one.
        plugInAndAwaitFirstByte();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        pullOut();
        waitUntilAway();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        restingCost(tid, seconds_, result.cpuPct, result.wakeups);
        setSerialName(device_);

        // The node appears at every phase of the reader's looks (ten a second).
        std::vector<double> back, stops;
        for (int round = 0; round < kRounds; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * round % 100));
            back.push_back(plugInAndAwaitFirstByte());
            // Past the reopened port's probation, so that the next loss is a
            // new outage with the first retry interval, not a longer one.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            pullOut();
            waitUntilAway();
            // Each round's device is a new pseudo-terminal, which the link
            // opens only once the host names it (as a host taking another
            // adapter does): named now, while nothing stands at the path.
            setSerialName(device_);
        }
        for (int round = 0; round < kRounds; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round % 100));
            const auto start = Clock::now();
            stopPadLink();
            stops.push_back(millisecondsSince(start));
            startPadLink();
        }
        result.rounds = kRounds;
        result.backMeanMs = std::accumulate(back.begin(), back.end(), 0.0) / kRounds;
        result.backMaxMs = *std::max_element(back.begin(), back.end());
        std::sort(stops.begin(), stops.end());
        result.stopMedianMs = stops[kRounds / 2];
        result.stopMaxMs = stops.back();
        return result;
    }

private:
    static constexpr int kRounds = 10;

    // A fresh pseudo-terminal appears under the device path at once (a link
    // renamed into place); its far side says a byte every millisecond until
    // the host receives one. Returns the milliseconds from the node's
    // appearance to that byte.
    double plugInAndAwaitFirstByte()
    {
        const padlinkkit::RawPty pty = padlinkkit::openRawPty();
        ::close(pty.slave);
        peer_ = pty.master;
        const std::string staged = device_ + ".new";
        if (::symlink(pty.path.c_str(), staged.c_str()) != 0)
            throw std::runtime_error("symlink");
        arrived_ = false;
        const auto appeared = Clock::now();
        ::rename(staged.c_str(), device_.c_str());
        while (!arrived_) {
            if (millisecondsSince(appeared) > 10000)
                throw std::runtime_error("the link never opened the returned device");
            (void)!::write(peer_, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return millisecondsSince(appeared);
    }

    void pullOut()
    {
        ::close(peer_);
        peer_ = -1;
        std::remove(device_.c_str());
    }

    // Until the link has closed its port (readData then fails with ENODEV).
    static void waitUntilAway()
    {
        for (int attempt = 0; attempt < 10000; ++attempt) {
            char byte;
            errno = 0;
            if (readData(&byte, 1) < 0 && errno == ENODEV)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("the link never noticed the loss");
    }

    double seconds_;
    std::string folder_, device_;
    int peer_ = -1;
    std::atomic<bool> arrived_{false};
};

// The link waiting for a port that another program holds with the
// terminal's exclusive mode and no lock (as screen does), so that a link run
// as root must ask who holds it before each claim, with a crowd of
// descriptors open in other processes (a busy server): the reader's rest, a
// send and a stop meanwhile.
struct HeldResult {
    int crowd = 0;                         // descriptors open in the other process
    double cpuPct = 0, wakeups = 0;        // at rest, per second
    double sendMaxMs = 0, stopMaxMs = 0;   // sendData and stopPadLink while waiting
};

// A child process that does `hold` and then waits until its pipe closes.
class OtherProcess {
public:
    template <typename Hold>
    explicit OtherProcess(Hold hold)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // Nothing of the bench's is held through it: not the terminal,
            // not another child's pipe (whose end would then never come).
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != release[0])
                    ::close(fd);
            const char ok = hold() ? 'y' : 'n';
            char ignored;
            (void)!::write(ready[1], &ok, 1);
            (void)!::read(release[0], &ignored, 1);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        release_ = release[1];
        if (ok != 'y')
            throw std::runtime_error("the other process could not do its part");
    }
    ~OtherProcess()
    {
        ::close(release_);
        waitpid(pid_, nullptr, 0);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

HeldResult measureHeld(double seconds, int crowd)
{
    HeldResult result;
    result.crowd = crowd;
    const padlinkkit::RawPty pty = padlinkkit::openRawPty();
    const std::string path = pty.path;
    // Spread over processes of 10,000 each: within every machine's usual
    // limit on one process's descriptors.
    constexpr int kPerProcess = 10000;
    std::vector<std::unique_ptr<OtherProcess>> servers;
    for (int left = crowd; left > 0; left -= kPerProcess)
        servers.push_back(std::make_unique<OtherProcess>([count = std::min(left, kPerProcess)] {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
            setrlimit(RLIMIT_NOFILE, &limit);
            const int null = ::open("/dev/null", O_RDONLY);
            for (int i = 0; i < count; ++i)
                if (::dup(null) < 0)
                    return false;
            return true;
        }));
    // The holder comes after the crowd, so that a look through /proc meets
    // every crowded process before it.
    OtherProcess holder([&path] {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 && ioctl(fd, TIOCEXCL) == 0;
    });
    setSerialName(path);
    const int tid = newThreadOf([] { startPadLink(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the first look for holders
    restingCost(tid, seconds, result.cpuPct, result.wakeups);
    for (int round = 0; round < 10; ++round) {
        auto start = Clock::now();
        sendData("x", 1);
        result.sendMaxMs = std::max(result.sendMaxMs, millisecondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round % 100));
        start = Clock::now();
        stopPadLink();
        result.stopMaxMs = std::max(result.stopMaxMs, millisecondsSince(start));
        startPadLink();
    }
    stopPadLink();
    ::close(pty.master);
    ::close(pty.slave);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // the writer keeps its schedule
    // The library's "send data"/"open port ok" messages are not the table.
    const padlinkkit::StdoutAside aside;
    std::FILE* out = aside.original();

    PadLinkReader padLink;
    EpollReader epoll;
    LibserialportReader libserialport;
    AsioReader asio;
    std::vector<Reader*> readers = {&epoll, &padLink, &libserialport, &asio};
    std::vector<std::pair<Reader*, Result>> results;
    std::vector<std::pair<Reader*, std::string>> refused;
    std::optional<AwayResult> away;
    std::vector<HeldResult> held;
    Result awayIdle;
    for (Reader* reader : readers) {
        if (!only.empty() && only != reader->name())
            continue;
        std::fprintf(stderr, "measuring %s (%.0f s per scenario)...\n", reader->name(), seconds);
        try {
            Result result = Bench(*reader, seconds).run(); // closes its terminal: the link's device is gone
            results.emplace_back(reader, result);
            if (reader == &padLink) {
                std::fprintf(stderr, "measuring %s while its device is away...\n", reader->name());
                away = LinkAway(seconds).run();
                awayIdle = result;
                for (const int crowd : {0, 50000}) {
                    std::fprintf(stderr, "measuring %s waiting for a held port, %d descriptors elsewhere...\n",
                                 reader->name(), crowd);
                    held.push_back(measureHeld(seconds, crowd));
                }
            }
        } catch (const std::exception& error) {
            refused.emplace_back(reader, error.what());
        }
    }

    std::fprintf(out,
                 "| reader | frames sent / got | lost | reordered | corrupt | latency p50 | latency p99 | CPU at line rate | "
                 "CPU per MB | unpaced throughput | idle CPU | idle wake-ups/s |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [reader, r] : results)
        std::fprintf(out,
                     "| %s | %llu / %llu | %llu | %llu | %llu | %.3f ms | %.3f ms | %.2f %% | %.1f ms | %.3f MB/s | %.2f %% | %.0f |\n",
                     reader->name(), static_cast<unsigned long long>(r.framesSent),
                     static_cast<unsigned long long>(r.framesGot), static_cast<unsigned long long>(r.lost),
                     static_cast<unsigned long long>(r.reordered), static_cast<unsigned long long>(r.corrupt), r.p50Ms,
                     r.p99Ms, r.lineCpuPct, r.cpuPerMB * 1000, r.unpacedMBps, r.idleCpuPct, r.idleWakeups);
    for (const auto& [reader, why] : refused)
        std::fprintf(out, "| %s | could not run on a pseudo-terminal: %s |||||||||||\n", reader->name(), why.c_str());
    if (away) {
        std::fprintf(out,
                     "\nThe link at rest: idle with its device, and away (%d rounds each of the node appearing "
                     "and of stopPadLink)\n\n"
                     "| libpadLink link | reader CPU | wake-ups/s | back after the node appears, mean / max | "
                     "stopPadLink, median / max |\n|---|---|---|---|---|\n"
                     "| idle | %.2f %% | %.0f | | |\n"
                     "| away | %.3f %% | %.1f | %.0f ms / %.0f ms | %.3f ms / %.3f ms |\n",
                     away->rounds, awayIdle.idleCpuPct, awayIdle.idleWakeups, away->cpuPct, away->wakeups,
                     away->backMeanMs, away->backMaxMs, away->stopMedianMs, away->stopMaxMs);
        for (const HeldResult& h : held)
            std::fprintf(out, "| held, %d descriptors elsewhere | %.3f %% | %.1f | | %.3f ms at most (sendData %.3f ms at most) |\n",
                         h.crowd, h.cpuPct, h.wakeups, h.stopMaxMs, h.sendMaxMs);
    }
    const Result* limit = nullptr;
    for (const auto& [reader, r] : results)
        if (reader == &epoll)
            limit = &r;
    if (limit != nullptr) {
        std::fprintf(out, "\nRatios to the epoll reader (the limit): latency p50, CPU per MB, unpaced throughput\n\n");
        std::fprintf(out, "| reader | p50 latency | CPU per MB | unpaced throughput |\n|---|---|---|---|\n");
        for (const auto& [reader, r] : results)
            std::fprintf(out, "| %s | %.2f× | %.2f× | %.2f× |\n", reader->name(), r.p50Ms / limit->p50Ms,
                         r.cpuPerMB / limit->cpuPerMB, r.unpacedMBps / limit->unpacedMBps);
    }
    std::fflush(out);
    return 0;
}
