// SPDX-License-Identifier: MIT
// padlink tap DEVICE: stands between a host program and its device. The
// device is opened through the link, as monitor opens it; the host opens a
// pseudo-terminal instead (hostSide). Every byte passes both ways unchanged
// and in order, and is shown (common/trafficView) and recorded
// (common/captureFile) on the way. When the device goes away the host's side
// hangs up; when it is back the host finds a new terminal at the same link.

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "common/captureFile.h"
#include "common/commands.h"
#include "common/console.h"
#include "common/link.h"
#include "common/printable.h"
#include "common/trafficView.h"
#include "tap/hostSide.h"

namespace padlinktool {
namespace {

constexpr int kPassMs = 100; // how often the device's presence is looked at

// The traffic's order on screen and in the record: a chunk is shown and
// recorded whole, and what the host sent before the device's reply to it.
class TapTraffic {
public:
    TapTraffic(Console& console, const TapOptions& options, CaptureWriter& record, const Moment& start)
        : record_(record), view_(viewOptions(options), [&console](const std::string& text) {
              console.print("%s", text.c_str());
          }, start)
    {
    }

    // On the link's reader thread: to the host first, then shown. The lock
    // is held from before the host can have the chunk until it is recorded:
    // what the host sends in reply cannot be recorded ahead of it.
    void fromDevice(HostSide& host, const char* data, int length)
    {
        const Moment when = Moment::now();
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> lock(order_);
        host.deliver(bytes, static_cast<size_t>(length));
        take(Direction::received, bytes, static_cast<size_t>(length), when);
    }

    // The host's bytes to the device; held in order with the reply's showing.
    // Only what went out is shown and recorded: a replay expects no more.
    SendOutcome fromHost(const uint8_t* bytes, size_t size, size_t& done)
    {
        const Moment when = Moment::now();
        std::lock_guard<std::mutex> lock(order_);
        const SendOutcome outcome = sendEvery(bytes, size, done);
        if (done > 0)
            take(Direction::sent, bytes, done, when);
        return outcome;
    }

    void note(const std::string& event, const std::string& text)
    {
        const Moment when = Moment::now();
        std::lock_guard<std::mutex> lock(order_);
        record_.recordEvent(event, when);
        view_.note(text, when);
    }

    void showHeld() { view_.showHeld(); }
    void finish() { view_.finish(); }

private:
    static TrafficViewOptions viewOptions(const TapOptions& options)
    {
        TrafficViewOptions view;
        view.show = options.show;
        view.stamps = stampFormNamed(options.timestamps).value_or(StampForm::timeOfDay);
        view.utf8 = localeIsUtf8();
        view.colour = options.colour;
        return view;
    }

    void take(Direction direction, const uint8_t* bytes, size_t size, const Moment& when)
    {
        record_.record(direction, bytes, size, when);
        view_.show(direction, bytes, size, when);
    }

    std::mutex order_;
    CaptureWriter& record_;
    TrafficView view_;
};

std::string offeredAt(const HostSide& host, const TapOptions& options)
{
    return host.path() + (options.linkPath.empty() ? "" : " (also at " + printable(options.linkPath) + ")");
}

// The host's bytes, as they come, to the device. False when the device would
// not take them for another reason than being gone (said).
bool passHostBytes(HostSide& host, TapTraffic& traffic, const TapOptions& options)
{
    uint8_t chunk[4096];
    const size_t size = host.read(chunk, sizeof chunk);
    if (size == 0)
        return true;
    size_t done = 0;
    const SendOutcome outcome = traffic.fromHost(chunk, size, done);
    if (outcome != SendOutcome::failed)
        return true; // a device gone meanwhile is seen by the next look
    printError("sending to %s failed (%zu of %zu bytes went out): %s", printable(options.device).c_str(), done, size,
               errno == EAGAIN ? "the line stayed blocked" : std::strerror(errno));
    return false;
}

// Follows the device: the host's side hangs up when it goes, and is offered
// anew when it is back.
class DevicePresence {
public:
    DevicePresence(HostSide& host, TapTraffic& traffic, const TapOptions& options)
        : host_(host), traffic_(traffic), options_(options)
    {
    }

    // False when the device is back but the host cannot have its side again
    // (said): the tap then stops.
    bool look()
    {
        const bool open = linkIsOpen();
        if (present_ && !open) {
            letGoOfLostDevice();
            host_.hangUp();
            traffic_.note("device gone", "device gone: the host's side hung up; waiting for " +
                                             printable(options_.device) + " (the link reopens it when it returns)");
        } else if (!present_ && open) {
            if (!offerAgain())
                return false;
            traffic_.note("device back", "device back: the host's side is now " + offeredAt(host_, options_));
        }
        present_ = open;
        return true;
    }

private:
    // A new pseudo-terminal for the host, linked again. It may not be had (no
    // pseudo-terminal left, the link's folder gone): said, and false.
    bool offerAgain()
    {
        try {
            host_.renew();
            return true;
        } catch (const std::exception& error) {
            printError("%s is back, but the host cannot be offered a terminal again: %s; tap stops",
                       printable(options_.device).c_str(), printable(error.what()).c_str());
            return false;
        }
    }

    HostSide& host_;
    TapTraffic& traffic_;
    const TapOptions& options_;
    bool present_ = true;
};

int passTraffic(HostSide& host, TapTraffic& traffic, Console& console, const TapOptions& options)
{
    DevicePresence presence(host, traffic, options);
    auto lastLook = std::chrono::steady_clock::now();
    int status = 0;
    while (!interrupted()) {
        const int master = host.descriptor();
        const short wanted = static_cast<short>(POLLIN | (host.waiting() ? POLLOUT : 0));
        pollfd ready[2] = {{interruptDescriptor(), POLLIN, 0}, {master, wanted, 0}};
        poll(ready, master >= 0 ? 2 : 1, kPassMs);
        if (ready[1].revents & POLLOUT)
            host.flush();
        if ((ready[1].revents & POLLIN) && !passHostBytes(host, traffic, options))
            status = 1;
        if (const size_t dropped = host.takeDropped())
            console.print("[%s] the host read nothing for long: %zu bytes from the device dropped\n",
                          timeStamp().c_str(), dropped);
        if (std::chrono::steady_clock::now() - lastLook >= std::chrono::milliseconds(kPassMs)) {
            if (!presence.look())
                return 2; // stopped as Ctrl-C stops it: the link first, while all it calls is there
            traffic.showHeld();
            lastLook = std::chrono::steady_clock::now();
        }
    }
    return status;
}

} // namespace

int runTap(const TapOptions& options)
{
    const Moment start = Moment::now();
    CaptureWriter record;
    if (!options.recordFile.empty() && !record.open(options.recordFile, options.device, "padlink tap", start))
        return 2;
    std::unique_ptr<HostSide> host;
    try {
        host = std::make_unique<HostSide>(options.linkPath);
    } catch (const std::exception& error) {
        printError("cannot offer the host a terminal: %s", printable(error.what()).c_str());
        return 2;
    }
    Console console;
    TapTraffic traffic(console, options, record, start);
    std::string error;
    if (!startLink(options.device, [&](const char* data, int length) { traffic.fromDevice(*host, data, length); },
                   error)) {
        printError("%s", error.c_str());
        return 2;
    }
    console.print("tapping %s: the host's side is %s; Ctrl-C stops\n", printable(options.device).c_str(),
                  offeredAt(*host, options).c_str());
    int status = passTraffic(*host, traffic, console, options);
    stopLink(!options.noReset);
    host->hangUp();
    traffic.finish();
    if (!record.close())
        status = std::max(status, 1);
    console.print("%stap stopped\n", options.show == "text" ? "\n" : "");
    return status;
}

} // namespace padlinktool
