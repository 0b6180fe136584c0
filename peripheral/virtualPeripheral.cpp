// SPDX-License-Identifier: MIT
#include "virtualPeripheral.h"

#include "ptyLink.h"
#include "ptyVouching.h"
#include "rawPty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace padlinkkit {

namespace {

using std::chrono::milliseconds;

// How long the peripheral rests between looks while no host has the
// terminal side open, or while the device is unplugged.
constexpr auto kNoHostRest = milliseconds(5);

// The peripheral whose thread this is: its reply source's commands (a
// timeline) are applied at once, not queued for the thread that runs them.
thread_local const VirtualPeripheral* peripheralOfThisThread = nullptr;

// What the peripheral keeps for a host that has its side open but reads
// nothing: past it bytes are lost, as a real device's are, and memory stays
// bounded however fast it streams. (A paced noise burst of the most bytes a
// command allows fits.)
constexpr size_t kMostWaitingBytes = 4u << 20;

// Replies waiting for their delay (`after` in a rule): a host that sends
// faster than they fall due does not make the peripheral keep them all.
constexpr size_t kMostScheduledReplies = 65536;

// Bytes a second on a line at `baud`, 8N1: ten bits a byte.
double lineBytesPerSecond(double baud)
{
    return baud / 10;
}

} // namespace

VirtualPeripheral::VirtualPeripheral()
{
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    identity_ = padlinkidentity::newDeviceIdentity();
    plugIn(true);
}

VirtualPeripheral::~VirtualPeripheral()
{
    stop();
    if (plugged_)
        unplug();
    if (wake_ >= 0)
        ::close(wake_);
}

std::string VirtualPeripheral::devicePath() const
{
    std::lock_guard<std::mutex> lock(pathMutex_);
    return path_;
}

std::string VirtualPeripheral::vouchingError() const
{
    std::lock_guard<std::mutex> lock(pathMutex_);
    return vouchingError_;
}

std::string VirtualPeripheral::keepLinkAt(const std::string& path)
{
    const std::string refusal = ptyLinkRefusal(path);
    if (!refusal.empty())
        return refusal;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        linkPath_ = path;
    }
    std::lock_guard<std::mutex> lock(pathMutex_);
    return relinkLocked() || !plugged_ ? "" : path + ": cannot make a symbolic link there";
}

// Points the kept link at the current device, in one step (a host never
// finds the link missing while the device is there), or removes it.
void VirtualPeripheral::relink()
{
    std::lock_guard<std::mutex> lock(pathMutex_);
    relinkLocked();
}

bool VirtualPeripheral::relinkLocked()
{
    if (linkPath_.empty())
        return true;
    if (!plugged_) {
        removePtyLink(linkPath_);
        return true;
    }
    return pointPtyLink(linkPath_, path_);
}

std::string VirtualPeripheral::plugIn(bool sameDevice)
{
    // Only the far side is kept: the terminal side lives while it is open, and
    // this program, which plays the device, never holds the device a host
    // opens (no host is told it is held by the peripheral).
    const RawPty pty = openRawPty();
    ::close(pty.slave);
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    if (!sameDevice)
        identity_ = padlinkidentity::newDeviceIdentity();
    struct stat node{};
    ::stat(pty.path.c_str(), &node);
    const std::string vouching = padlinkidentity::vouchFor(pty.path, identity_);
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        master_ = pty.master;
        path_ = pty.path;
        vouchingError_ = vouching;
        number_ = node.st_rdev;
        plugged_ = true;
    }
    hostPresent_ = false;
    replugAt_ = Clock::time_point::max();
    relink();
    return pty.path;
}

std::string VirtualPeripheral::unplug()
{
    const std::string path = devicePath();
    // Closing the far side hangs up every holder of the terminal side at
    // once, and the node goes: what an unplugged adapter does.
    ::close(master_);
    padlinkidentity::withdrawVouch(number_);
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        master_ = -1;
        plugged_ = false;
    }
    relink();
    outbox_.clear();
    scheduled_.clear();
    parser_ = FrameParser();
    paceIdle_ = true;
    hostPresent_ = false;
    return path;
}

void VirtualPeripheral::start(const PeripheralOptions& options)
{
    stop();
    options_ = options;
    paceBaud_ = options.paceBaud;
    running_ = true;
    streaming_ = options.streamBytesPerSecond > 0;
    thread_ = std::thread([this] { run(); });
}

void VirtualPeripheral::stop()
{
    {
        // A command queued before this is answered below, after the join;
        // one that comes after sees the peripheral stopped.
        std::lock_guard<std::mutex> lock(commandsMutex_);
        running_ = false;
    }
    if (thread_.joinable())
        thread_.join();
    takeCommands(); // none waits for ever
}

PeripheralCounters VirtualPeripheral::counters() const
{
    std::lock_guard<std::mutex> lock(countersMutex_);
    return counters_;
}

std::string VirtualPeripheral::command(const std::string& line)
{
    std::string error;
    const std::optional<PeripheralCommand> parsed = parsePeripheralCommand(line, error);
    if (!parsed) {
        event("command", {{"command", line}, {"answer", "error: " + error}});
        return "error: " + error;
    }
    // The peripheral's own thread (a rules timeline): at once.
    if (peripheralOfThisThread == this)
        return apply(*parsed);
    std::future<std::string> answer;
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        if (!running_)
            return apply(*parsed); // no thread to take it; the lock keeps such calls one at a time
        commands_.push_back(Waiting{*parsed, {}});
        answer = commands_.back().answer.get_future();
    }
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // the counter is full: the thread wakes anyway
    }
    return answer.get();
}

void VirtualPeripheral::takeCommands()
{
    uint64_t count = 0;
    if (::read(wake_, &count, sizeof count) < 0) {
        // nothing waits
    }
    std::deque<Waiting> taken;
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        taken.swap(commands_);
    }
    for (Waiting& waiting : taken)
        waiting.answer.set_value(apply(waiting.command));
}

std::string VirtualPeripheral::apply(const PeripheralCommand& command)
{
    using Kind = PeripheralCommand::Kind;
    const auto now = Clock::now();
    std::string answer = "ok " + command.text;
    switch (command.kind) {
    case Kind::drop: drop_ = command.value; break;
    case Kind::corrupt: corrupt_ = command.value; break;
    case Kind::duplicate: duplicate_ = command.value; break;
    case Kind::truncate: truncate_ = command.value; break;
    case Kind::delay: delay_ = milliseconds(command.value); break;
    case Kind::stall: stallUntil_ = now + milliseconds(command.value); break;
    case Kind::pace:
        paceBaud_ = static_cast<double>(command.value);
        paceIdle_ = true;
        break;
    case Kind::noise: {
        if (!plugged_) {
            answer = "error: noise: the device is unplugged";
            break;
        }
        std::random_device seed;
        std::mt19937 random(seed());
        std::vector<uint8_t> bytes(static_cast<size_t>(command.value));
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        event("noise", {{"bytes", EventLog::hex(bytes)}});
        queue(bytes);
        break;
    }
    case Kind::unplug:
        if (!plugged_) {
            answer = "error: unplug: the device is unplugged already";
            break;
        }
        answer = "ok unplugged " + unplug();
        event("unplug", {{"device", devicePath()}, {"back_in_ms", command.hasValue ? command.value : -1}});
        if (command.hasValue) {
            // Counted from the unplug's event, so that the device is away at
            // least as long as asked, as the event file shows it.
            replugAt_ = Clock::now() + milliseconds(command.value);
            answer += ", back in " + std::to_string(command.value) + " ms";
        }
        break;
    case Kind::replug:
        if (plugged_) {
            answer = "error: replug: the device is plugged in (unplug it first)";
            break;
        }
        answer = "ok replugged " + plugIn(true);
        event("replug", {{"device", devicePath()}});
        break;
    case Kind::swap:
        if (plugged_)
            unplug();
        answer = "ok swapped: " + plugIn(false) + " is another device";
        event("swap", {{"device", devicePath()}});
        break;
    }
    event("command", {{"command", command.text}, {"answer", answer}});
    return answer;
}

void VirtualPeripheral::event(const std::string& name, nlohmann::json fields)
{
    if (options_.events)
        options_.events->write(name, std::move(fields));
}

void VirtualPeripheral::note(const std::string& what)
{
    event("rule", {{"what", what}});
}

void VirtualPeripheral::send(const Outgoing& what, milliseconds after)
{
    if (!plugged_)
        return; // an unplugged device sends nothing, and saves nothing up for its return
    if (scheduled_.size() >= kMostScheduledReplies) {
        lose(what.bytes.size(), {{"scheduled_replies", scheduled_.size()}});
        return;
    }
    overrunning_ = false;
    scheduled_.emplace(Clock::now() + after + delay_, what);
}

void VirtualPeripheral::run()
{
    peripheralOfThisThread = this;
    const auto startedAt = Clock::now();
    while (running_) {
        takeCommands();
        auto now = Clock::now();
        if (!plugged_) {
            if (now >= replugAt_) {
                apply(PeripheralCommand{PeripheralCommand::Kind::replug, 0, false, "replug"});
                continue;
            }
            pollfd wake{wake_, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(kNoHostRest.count()));
            if (options_.replies)
                options_.replies->onTime(std::chrono::duration_cast<milliseconds>(Clock::now() - startedAt), *this);
            continue;
        }
        const bool stalled = now < stallUntil_;
        pollfd ready[2] = {{master_, static_cast<short>(stalled ? 0 : POLLIN), 0}, {wake_, POLLIN, 0}};
        poll(ready, 2, 1);
        const bool received = !stalled && receive();
        // A host that sends is there, even while the far side still reports
        // the hang-up of an earlier open and close (which lingers a while on
        // a slow machine after a host checked the device before its open).
        const bool hostThere = watchHost(received ? 0 : ready[0].revents);
        now = Clock::now();
        if (options_.replies)
            options_.replies->onTime(std::chrono::duration_cast<milliseconds>(now - startedAt), *this);
        if (!plugged_)
            continue; // the timeline unplugged it
        if (streaming_)
            streamDue(startedAt);
        sendScheduled(now);
        // With no host on the terminal side the far side reports a hang-up
        // at once: what the device sends then reaches nobody, as on a real
        // line, and the next host does not get it stale.
        if (!hostThere) {
            outbox_.clear();
            pollfd wake{wake_, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(kNoHostRest.count()));
            continue;
        }
        flush(now);
    }
}

// Whether a host has the terminal side open; says when that changes.
bool VirtualPeripheral::watchHost(short revents)
{
    const bool present = (revents & POLLHUP) == 0;
    if (present != hostPresent_) {
        hostPresent_ = present;
        event(present ? "host-open" : "host-close", {{"device", devicePath()}});
        paceIdle_ = true;
    }
    return present;
}

bool VirtualPeripheral::receive()
{
    uint8_t chunk[4096];
    ssize_t n;
    bool any = false;
    while ((n = ::read(master_, chunk, sizeof chunk)) > 0) {
        any = true;
        if (options_.replies)
            options_.replies->onBytes(chunk, static_cast<size_t>(n), *this);
        parser_.feed(chunk, static_cast<size_t>(n), [this](const Frame& frame) { onFrame(frame); });
    }
    return any;
}

void VirtualPeripheral::onFrame(const Frame& frame)
{
    event("frame-in", {{"sequence", frame.sequence},
                       {"payload", EventLog::hex(frame.payload)},
                       {"check_ok", frame.checkOk}});
    const bool echo = !options_.replies && frame.checkOk && options_.answerFrames;
    {
        std::lock_guard<std::mutex> lock(countersMutex_);
        counters_.received.count(frame);
    }
    if (echo)
        send({frame.payload, true}, milliseconds(0));
    if (options_.replies)
        options_.replies->onFrame(frame, *this);
    if (!frame.checkOk && options_.onDroppedFrame)
        options_.onDroppedFrame(frame);
}

// Queues the frames that the byte rate allows by now.
void VirtualPeripheral::streamDue(Clock::time_point startedAt)
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - startedAt).count();
    const size_t frameSize = options_.payloadBytes + kFrameOverhead;
    const double allowed = elapsed * options_.streamBytesPerSecond;
    uint64_t framesSent;
    {
        std::lock_guard<std::mutex> lock(countersMutex_);
        framesSent = counters_.framesSent;
    }
    while (static_cast<double>((framesSent + 1) * frameSize) <= allowed) {
        std::vector<uint8_t> frame;
        appendStampedFrame(frame, nextSequence_++, options_.payloadBytes);
        std::vector<std::string> faults;
        frame = withFaults(std::move(frame), true, faults);
        queue(frame);
        ++framesSent;
    }
    std::lock_guard<std::mutex> lock(countersMutex_);
    counters_.framesSent = framesSent;
}

void VirtualPeripheral::sendScheduled(Clock::time_point now)
{
    while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
        const Outgoing what = std::move(scheduled_.begin()->second);
        scheduled_.erase(scheduled_.begin());
        emit(what);
    }
}

// One reply onto the line, with the faults that are due.
void VirtualPeripheral::emit(const Outgoing& what)
{
    {
        std::lock_guard<std::mutex> lock(countersMutex_);
        ++counters_.answers;
    }
    std::vector<uint8_t> bytes;
    const uint32_t sequence = answerSequence_;
    if (what.frame)
        appendFrame(bytes, answerSequence_++, what.bytes.data(), what.bytes.size());
    else
        bytes = what.bytes;
    std::vector<std::string> faults;
    bytes = withFaults(std::move(bytes), what.frame, faults);
    nlohmann::json fields = {{"payload", EventLog::hex(what.bytes)}, {"faults", faults}};
    if (what.frame)
        fields["sequence"] = sequence;
    if (bytes.empty()) {
        fields["frame"] = what.frame;
        event("dropped", fields);
        return;
    }
    event(what.frame ? "frame-out" : "bytes-out", fields);
    queue(bytes);
}

// Onto the line after what waits, unless the host let too much wait.
void VirtualPeripheral::queue(const std::vector<uint8_t>& bytes)
{
    if (outbox_.size() + bytes.size() <= kMostWaitingBytes) {
        outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
        overrunning_ = false;
        return;
    }
    lose(bytes.size(), {{"waiting_bytes", outbox_.size()}});
}

// Counts bytes the peripheral could not keep; says so when a run of such
// losses begins.
void VirtualPeripheral::lose(size_t bytes, nlohmann::json why)
{
    if (!overrunning_)
        event("overrun", std::move(why));
    overrunning_ = true;
    std::lock_guard<std::mutex> lock(countersMutex_);
    counters_.bytesLost += bytes;
}

std::vector<uint8_t> VirtualPeripheral::withFaults(std::vector<uint8_t> bytes, bool frame,
                                                   std::vector<std::string>& faults)
{
    (void)frame; // a frame's last byte is its check byte: corrupting either kind inverts the last byte
    if (bytes.empty())
        return bytes;
    if (drop_ > 0) {
        --drop_;
        faults.push_back("drop");
        return {};
    }
    if (corrupt_ > 0) {
        --corrupt_;
        bytes.back() ^= 0xFF;
        faults.push_back("corrupt");
    }
    if (truncate_ > 0) {
        --truncate_;
        bytes.resize(std::max<size_t>(1, bytes.size() / 2));
        faults.push_back("truncate");
    }
    if (duplicate_ > 0) {
        --duplicate_;
        const std::vector<uint8_t> once = bytes;
        bytes.insert(bytes.end(), once.begin(), once.end());
        faults.push_back("duplicate");
    }
    return bytes;
}

// How many bytes the pace lets out by `now`: a line's rate since the line
// became busy, so an idle line saves no credit for a burst.
size_t VirtualPeripheral::paceAllows(Clock::time_point now) const
{
    if (paceBaud_ <= 0)
        return outbox_.size();
    const double since = std::chrono::duration<double>(now - paceSince_).count();
    const double due = since * lineBytesPerSecond(paceBaud_) + 1; // the first byte at once
    return due > static_cast<double>(pacedBytes_) ? static_cast<size_t>(due - static_cast<double>(pacedBytes_)) : 0;
}

void VirtualPeripheral::flush(Clock::time_point now)
{
    if (outbox_.empty()) {
        paceIdle_ = true;
        return;
    }
    if (paceIdle_) {
        paceIdle_ = false;
        paceSince_ = now;
        pacedBytes_ = 0;
    }
    const size_t allowed = std::min(outbox_.size(), paceAllows(now));
    size_t written = 0;
    while (written < allowed) {
        const ssize_t n = ::write(master_, outbox_.data() + written, allowed - written);
        if (n <= 0)
            break; // queue full: the rest goes on the next turn
        written += static_cast<size_t>(n);
    }
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(written));
    pacedBytes_ += written;
    std::lock_guard<std::mutex> lock(countersMutex_);
    counters_.bytesSent += written;
}

} // namespace padlinkkit
