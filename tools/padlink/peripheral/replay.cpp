// SPDX-License-Identifier: MIT
// padlink peripheral --replay FILE: plays the device's side of a capture on
// a pseudo-terminal. The host's bytes are followed along what the capture's
// host sent (replayScript); each chunk the device sent goes out once the
// host has sent what came before it, at its recorded delay (divided by
// --speed). Where the host sends something else, the first differing byte
// is named with what was expected, and the replay goes on or stops.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "common/captureFile.h"
#include "common/commands.h"
#include "common/console.h"
#include "common/printable.h"
#include "peripheral/replayScript.h"
#include "rawPty.h"

namespace padlinktool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPassMs = 100;
constexpr int kMaxPartingsTold = 20; // then the host is known to differ; more would bury the first

class Replay {
public:
    Replay(const ReplayScript& script, const PeripheralCommandOptions& options, Console& console)
        : script_(script), options_(options), console_(console), matcher_(script.hostBytes()),
          reachedAt_(script.deviceChunks().size())
    {
        const padlinkkit::RawPty pty = padlinkkit::openRawPty();
        master_ = pty.master;
        path_ = pty.path;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        // Without a descriptor of its own on the terminal side, the far side
        // hangs up until a host opens it: that moment starts the replay.
        ::close(pty.slave);
    }
    ~Replay() { ::close(master_); }

    const std::string& path() const { return path_; }

    // Until a stop, or the first parting with --on-mismatch stop. 0, or 1
    // when the host parted from the capture.
    int run()
    {
        while (!interrupted() && !stopped_) {
            pollfd ready[2] = {{interruptDescriptor(), POLLIN, 0},
                               {master_, static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT)), 0}};
            poll(ready, 2, waitMs());
            // A hang-up means no host has the terminal side open: before the
            // first open, or after the host closed it. The kernel also says so
            // for a while after another process opened and closed it while the
            // host kept it (a port lister probing it): bytes still come, so
            // they are read whatever it says.
            const bool hungUp = (ready[1].revents & POLLHUP) != 0;
            if (!openedAt_ && !hungUp) {
                openedAt_ = Clock::now();
                lastSentAt_ = *openedAt_;
            }
            if (ready[1].revents & POLLIN)
                takeHostBytes();
            if (stopped_)
                break; // nothing more goes out after the difference
            sendDue();
            flush();
            sayWhenPlayed();
            if (hungUp && !(ready[1].revents & POLLIN))
                interruptedWithin(20); // poll would say so again at once
        }
        return matcher_.parted() ? 1 : 0;
    }

private:
    int waitMs() const
    {
        const std::optional<Clock::time_point> due = nextDue();
        if (!due)
            return kPassMs;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, kPassMs));
    }

    void takeHostBytes()
    {
        uint8_t chunk[4096];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0)
            return;
        const Clock::time_point now = Clock::now();
        const size_t before = matcher_.position();
        for (const Parting& parting : matcher_.take(chunk, static_cast<size_t>(n)))
            tell(parting);
        const std::vector<DeviceChunk>& chunks = script_.deviceChunks();
        for (size_t i = next_; i < chunks.size(); ++i)
            if (!reachedAt_[i] && chunks[i].afterHostBytes > before && chunks[i].afterHostBytes <= matcher_.position())
                reachedAt_[i] = now;
    }

    void tell(const Parting& parting)
    {
        if (++partingsTold_ > kMaxPartingsTold) {
            if (partingsTold_ == kMaxPartingsTold + 1)
                console_.print("[%s] more differences are not told\n", timeStamp().c_str());
            return;
        }
        if (parting.beyondEnd) {
            console_.print("[%s] the host sent more than the capture's host: from host byte %zu on, %s\n",
                           timeStamp().c_str(), parting.offset, bytesText(parting.got).c_str());
        } else {
            const HostByteOrigin origin = script_.originOf(parting.offset);
            console_.print("[%s] the host parts from the capture at host byte %zu (capture line %zu, %.3f s in): "
                           "expected %s, got %s\n",
                           timeStamp().c_str(), parting.offset, origin.line, origin.seconds,
                           bytesText(parting.expected).c_str(), bytesText(parting.got).c_str());
        }
        if (options_.onMismatch == "stop") {
            console_.print("replay stopped at the first difference (--on-mismatch stop)\n");
            stopped_ = true;
        }
    }

    // When the next device chunk is due; none while it waits for the host.
    std::optional<Clock::time_point> nextDue() const
    {
        const std::vector<DeviceChunk>& chunks = script_.deviceChunks();
        if (!openedAt_ || next_ >= chunks.size())
            return std::nullopt;
        const DeviceChunk& chunk = chunks[next_];
        if (chunk.afterHostBytes > matcher_.position())
            return std::nullopt;
        // Reached before this replay noted it (several chunks after the same host bytes): from the last sent.
        const Clock::time_point anchor =
            chunk.anchoredOnHost && reachedAt_[next_] ? *reachedAt_[next_] : lastSentAt_;
        const double seconds = options_.speed > 0 ? chunk.delay / options_.speed : 0;
        return anchor + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    void sendDue()
    {
        const std::vector<DeviceChunk>& chunks = script_.deviceChunks();
        for (std::optional<Clock::time_point> due = nextDue(); due && *due <= Clock::now(); due = nextDue()) {
            outbox_.insert(outbox_.end(), chunks[next_].bytes.begin(), chunks[next_].bytes.end());
            lastSentAt_ = std::max(*due, lastSentAt_);
            ++next_;
        }
    }

    void flush()
    {
        size_t written = 0;
        while (written < outbox_.size()) {
            const ssize_t n = ::write(master_, outbox_.data() + written, outbox_.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(written));
    }

    void sayWhenPlayed()
    {
        if (told_ || next_ < script_.deviceChunks().size() || matcher_.position() < script_.hostBytes().size() ||
            !outbox_.empty())
            return;
        told_ = true;
        console_.print("[%s] the capture is played to its end: %zu bytes from the host followed it, %zu bytes "
                       "answered%s; Ctrl-C stops\n",
                       timeStamp().c_str(), script_.hostBytes().size(), script_.deviceByteCount(),
                       matcher_.parted() ? " (with differences, told above)" : "");
    }

    const ReplayScript& script_;
    const PeripheralCommandOptions& options_;
    Console& console_;
    HostMatcher matcher_;
    int master_ = -1;
    std::string path_;
    std::optional<Clock::time_point> openedAt_;
    Clock::time_point lastSentAt_;
    std::vector<std::optional<Clock::time_point>> reachedAt_; // when the host reached each chunk's place
    size_t next_ = 0;
    std::vector<uint8_t> outbox_;
    bool stopped_ = false;
    bool told_ = false;
    int partingsTold_ = 0;
};

} // namespace

int runReplay(const PeripheralCommandOptions& options)
{
    std::optional<ReplayScript> script;
    try {
        script.emplace(readCapture(options.replayFile));
    } catch (const CaptureError& error) {
        printError("%s", error.what());
        return 2;
    }
    Console console;
    Replay replay(*script, options, console);
    console.print("virtual peripheral on %s replaying %s (%zu bytes expected from the host, %zu bytes to answer in "
                  "%zu chunks); Ctrl-C stops\n",
                  replay.path().c_str(), printable(options.replayFile).c_str(), script->hostBytes().size(),
                  script->deviceByteCount(), script->deviceChunks().size());
    return replay.run();
}

} // namespace padlinktool
