// SPDX-License-Identifier: MIT
#pragma once
// A peripheral that lives on a pseudo-terminal: the host opens devicePath()
// like any serial device, and this side answers and streams frames. It is
// also a test bench for hosts: replies come from a pluggable source (every
// frame answered, rules from a file), commands inject faults, pace the line
// like a real one, and unplug and replug the device, and an event log tells
// a test what happened.
//
// Unplug closes the far side: every holder of the terminal hangs up and its
// node goes, as an unplugged adapter's does. Replug makes a new
// pseudo-terminal and vouches that it is the same device (ptyVouching.h),
// so that a link follows it as it follows an adapter; swap makes one that is
// another device. The device's identity is its own: one peripheral, one
// device, whatever the pseudo-terminal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "frame.h"
#include "peripheralCommand.h"
#include "peripheralEvents.h"
#include "replySource.h"
#include "timestamps.h"

namespace padlinkkit {

struct PeripheralOptions {
    double streamBytesPerSecond = 0;  ///< frames streamed to the host; 0: none
    size_t payloadBytes = 57;         ///< per streamed frame (64-byte frames)
    bool answerFrames = true;         ///< echo every good frame received (when no reply source is given)
    /// Called on the peripheral's thread for each frame dropped for a wrong
    /// check byte; empty: dropped silently (still counted).
    std::function<void(const Frame&)> onDroppedFrame;
    /// Decides the replies in place of answerFrames; runs on the peripheral's thread.
    std::shared_ptr<ReplySource> replies;
    /// Where events are written; may be empty, or not open.
    std::shared_ptr<EventLog> events;
    /// Sends at most a line's rate: BAUD/10 bytes a second (8N1); 0: as fast
    /// as the pseudo-terminal takes them. The `pace` command changes it.
    double paceBaud = 0;
};

/// What the peripheral has seen and sent so far.
struct PeripheralCounters {
    SequenceCounter received;   ///< frames from the host
    uint64_t framesSent = 0;    ///< streamed frames
    uint64_t bytesSent = 0;     ///< all bytes written, answers included
    uint64_t answers = 0;       ///< replies sent (faults may have dropped some)
    uint64_t bytesLost = 0;     ///< bytes the host left unread past what a device holds
};

/// Streams time-stamped frames (timestamps.h), so that the host can measure
/// delivery latency, and answers every good frame it receives (or as its
/// reply source says).
class VirtualPeripheral : private PeripheralActions {
public:
    VirtualPeripheral();
    ~VirtualPeripheral() override;
    VirtualPeripheral(const VirtualPeripheral&) = delete;
    VirtualPeripheral& operator=(const VirtualPeripheral&) = delete;

    /// The terminal side, for the host to open; a new one after a replug.
    std::string devicePath() const;

    /// Keeps a symbolic link at `path` pointing at the current device (none
    /// while unplugged), so that a host's configuration names one path from
    /// run to run. Replaces a symbolic link there, nothing else. Returns ""
    /// or what went wrong.
    std::string keepLinkAt(const std::string& path);
    /// Why the device could not be vouched for ("" when it is): without a
    /// record, a link does not follow a replug.
    std::string vouchingError() const;

    void start(const PeripheralOptions& options);
    /// Stops streaming new frames; answering goes on.
    void stopStreaming() { streaming_ = false; }
    /// Ends the peripheral's thread.
    void stop();

    /// Runs one command line (peripheralCommand.h) and returns its one-line
    /// answer: "ok ..." or "error: ..."; a bad command changes nothing.
    /// Safe from any thread, also while another thread stops the peripheral,
    /// but not at the same time as start.
    std::string command(const std::string& line);

    PeripheralCounters counters() const;

private:
    using Clock = std::chrono::steady_clock;

    // PeripheralActions, for the reply source (on the peripheral's thread).
    void send(const Outgoing& what, std::chrono::milliseconds after) override;
    void note(const std::string& what) override;

    void run();
    void takeCommands();
    std::string apply(const PeripheralCommand& command);
    bool watchHost(short revents);
    bool receive(); // whether any byte came
    void onFrame(const Frame& frame);
    void streamDue(Clock::time_point startedAt);
    void sendScheduled(Clock::time_point now);
    void emit(const Outgoing& what);
    void queue(const std::vector<uint8_t>& bytes);
    void lose(size_t bytes, nlohmann::json why);
    std::vector<uint8_t> withFaults(std::vector<uint8_t> bytes, bool frame, std::vector<std::string>& faults);
    void flush(Clock::time_point now);
    size_t paceAllows(Clock::time_point now) const;

    std::string plugIn(bool sameDevice);
    std::string unplug();
    void relink();
    bool relinkLocked(); // under pathMutex_
    void event(const std::string& name, nlohmann::json fields = nlohmann::json::object());

    int master_ = -1;
    int wake_ = -1; // eventfd: a command waits
    mutable std::mutex pathMutex_;
    std::string path_;
    std::string linkPath_;
    std::string vouchingError_;
    std::string identity_; // the virtual device's, kept through replugs
    dev_t number_ = 0;     // the current pseudo-terminal's
    bool plugged_ = true;
    bool hostPresent_ = false;
    Clock::time_point replugAt_ = Clock::time_point::max();

    PeripheralOptions options_;
    std::atomic<bool> running_{false};
    std::atomic<bool> streaming_{false};
    std::thread thread_;
    FrameParser parser_;
    std::vector<uint8_t> outbox_;
    bool overrunning_ = false; // bytes are being lost for a host that reads nothing
    std::multimap<Clock::time_point, Outgoing> scheduled_;
    uint32_t nextSequence_ = 0;
    uint32_t answerSequence_ = 0;

    // Faults and timing set by command.
    long drop_ = 0, corrupt_ = 0, duplicate_ = 0, truncate_ = 0;
    std::chrono::milliseconds delay_{0};
    Clock::time_point stallUntil_{};
    double paceBaud_ = 0;
    Clock::time_point paceSince_{};
    uint64_t pacedBytes_ = 0;
    bool paceIdle_ = true;

    struct Waiting {
        PeripheralCommand command;
        std::promise<std::string> answer;
    };
    std::mutex commandsMutex_;
    std::deque<Waiting> commands_;

    mutable std::mutex countersMutex_;
    PeripheralCounters counters_;
};

} // namespace padlinkkit
