// SPDX-License-Identifier: MIT
// A simulated tracking-camera SDK: devices found at once, streams produced on
// threads of their own at realistic rates with changing data, and map files
// written and validated for real. Behaviour is tuned by environment variables
// (see docs/streamprobe.md): TARVIC_SIM_DEVICES, TARVIC_SIM_FISHEYE_FPS,
// TARVIC_SIM_RGB_FPS, TARVIC_SIM_POSE_HZ, TARVIC_SIM_GESTURE_HZ,
// TARVIC_SIM_FAIL and TARVIC_SIM_MAP_STEP_MS.

#include "TarvicGeneral.h"
#include "mapFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Plays a tracking-camera SDK behind a C interface: the exported functions turn an opaque handle
// back into a device of one process-wide simulator and act on it. Starting a stream launches a
// thread that builds frames at a paced rate and hands each to the callback the device holds at
// that moment, so a callback may be registered before or after the start. Map commands go instead
// through a queue per device, whose single worker runs them in order. Handles come from the device
// list, so discovery has to come first. At exit a shared flag ends the threads, which are then
// joined.
#define TARVIC_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarvicsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxDevices = 20;
constexpr int kFisheyeWidth = 640, kFisheyeHeight = 400, kFisheyeImages = 2;
constexpr int kColorWidth = 1280, kColorHeight = 720;

// The whole text must be a finite number of zero or more, otherwise the fallback stands: "12.5"
// gives 12.5, while "30x", "-1" and "inf" give the fallback. Zero is let through because
// runPeriodic takes it as a silent stream.
double envNumber(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (end != text && *end == '\0' && value >= 0 && std::isfinite(value)) ? value : fallback;
}

// kStreamKinds stays last so that it equals the number of streams and sizes the arrays indexed by
// kind. kStreamNames has to keep the same order.
enum StreamKind { Fisheye, Slam, Rgb, Gesture, kStreamKinds };
constexpr const char* kStreamNames[kStreamKinds] = {"fisheye", "slam", "rgb", "gesture"};

// TARVIC_SIM_FAIL: comma-separated streams that refuse to start, each either
// "name" (every device) or "name@index" (one device), e.g. "rgb,fisheye@1".
bool streamFailsToStart(StreamKind kind, int deviceIndex)
{
    const char* text = std::getenv("TARVIC_SIM_FAIL");
    if (text == nullptr)
        return false;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        // Without an '@' the position is npos and substr takes the whole item. "fisheye@1" splits
        // into the name "fisheye" and device 1. Spaces are not trimmed, so " rgb" matches no
        // stream.
        const size_t at = item.find('@');
        const std::string name = item.substr(0, at);
        if (name != kStreamNames[kind])
            continue;
        if (at == std::string::npos || std::atoi(item.c_str() + at + 1) == deviceIndex)
            return true;
    }
    return false;
}

// Runs `produce` at `hz` until `running` clears; hz 0 produces nothing.
template <typename Produce>
void runPeriodic(double hz, const std::atomic<bool>& running, Produce produce)
{
    const auto period = hz > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz))
                               : Clock::duration::zero();
    auto next = Clock::now();
    while (running.load()) {
        // A silent stream keeps its thread, which wakes every 5 ms so that it still notices when
        // `running` clears.
        if (hz <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        produce();
        // The deadline advances from the previous one, not from now, so time spent in `produce`
        // does not lower the rate: at 50 Hz with 5 ms of work the thread sleeps about 15 ms of
        // each 20. A lag of up to 100 ms is made up by rounds that do not sleep.
        next += period;
        const auto now = Clock::now();
        if (next < now - std::chrono::milliseconds(100))
            next = now; // fell far behind (debugger, loaded machine): do not burst
        std::this_thread::sleep_until(next);
    }
}

double hostSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Measured on the steady clock, so a device's edge time counts up from its creation and does not
// jump when the system time is set, as hostSeconds can.
int64_t edgeMicros(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Where the simulated device is at time t: a slow loop with a gentle bob.
KeyFrame pathAt(double t, int deviceIndex)
{
    // One turn of the unit circle takes 2π / 0.4, about 15.7 s, with three bobs of 0.1 in it.
    // Adding the index puts neighbouring devices one radian apart, so their poses differ at the
    // same moment.
    const double phase = t * 0.4 + deviceIndex;
    return {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)),
            static_cast<float>(0.1 * std::sin(3 * phase))};
}

// State shared between the threads that call the SDK and the device's own stream and map threads.
// The callbacks and flags are atomics, so the producers read them without a lock; the map queue is
// guarded by mapMutex.
struct Device {
    int index = 0;
    std::string name;
    Clock::time_point bornAt = Clock::now();
    std::atomic<bool> started[kStreamKinds] = {};
    std::atomic<fisheye_callback_ptr> fisheyeCallback{nullptr};
    std::atomic<slam_callback_ptr> slamCallback{nullptr};
    std::atomic<rgb_callback_ptr> rgbCallback{nullptr};
    std::atomic<gesture_callback_ptr> gestureCallback{nullptr};
    std::atomic<int32_t> gesturePlatform{0};

    // Map commands of one device run one after another, in the order issued
    // ("s" then "l" loads the map that the save wrote), on one worker thread
    // of the device, started with its first command.
    std::mutex mapMutex;
    std::condition_variable mapQueued;
    std::deque<std::function<void()>> mapJobs;
    bool mapWorkerStarted = false;

    // Queues a map command; true when the caller has to start the worker.
    bool queueMapJob(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(mapMutex);
        mapJobs.push_back(std::move(job));
        mapQueued.notify_one();
        // exchange sets the flag and yields its old value, so the first call returns true and
        // later ones false. Doing this under mapMutex keeps two simultaneous first commands from
        // starting two workers.
        return !std::exchange(mapWorkerStarted, true);
    }

    // The worker: runs the queued commands in order until `running` turns
    // false (wakeMapWorker tells it).
    void runMapJobs(const std::atomic<bool>& running)
    {
        std::unique_lock<std::mutex> lock(mapMutex);
        for (;;) {
            // The condition is tested before sleeping, so a command queued before the worker
            // reached this point is not missed, and a spurious wake-up just waits again.
            mapQueued.wait(lock, [&] { return !running || !mapJobs.empty(); });
            // Stopping comes before the queue: commands still waiting at that moment are not run.
            if (!running)
                return;
            std::function<void()> job = std::move(mapJobs.front());
            mapJobs.pop_front();
            // The job runs unlocked because it can take seconds and calls user callbacks. A
            // callback that queues another map command on this device would otherwise deadlock on
            // mapMutex.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    void wakeMapWorker()
    {
        // Taking the lock closes a gap: a worker that has just seen `running` still true holds
        // mapMutex until it sleeps, so the notification cannot fall between its test and its wait.
        // `running` must be cleared before this call.
        std::lock_guard<std::mutex> lock(mapMutex);
        mapQueued.notify_all();
    }

    double seconds() const { return std::chrono::duration<double>(Clock::now() - bornAt).count(); }
};

class Simulator {
public:
    static Simulator& instance()
    {
        static Simulator* simulator = new Simulator; // lives until exit; stopped by atexit
        return *simulator;
    }

    Devices* discover()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is built once, on the first call; later calls return the same list, whatever
        // the environment says by then. That also keeps the handles already given out valid.
        if (!discovered_) {
            discovered_ = true;
            const int count = std::min(kMaxDevices, static_cast<int>(envNumber("TARVIC_SIM_DEVICES", 1)));
            list_.cap = kMaxDevices;
            list_.size = count;
            for (int i = 0; i < count; ++i) {
                auto device = std::make_unique<Device>();
                device->index = i;
                device->name = "TarvicSim-" + std::to_string(i);
                std::snprintf(list_.item[i].id, sizeof list_.item[i].id, "SIM-%04d", i + 1);
                // The handle is the device's own address. It stays the same when devices_ grows,
                // because the vector moves the unique_ptr and not the Device.
                list_.item[i].handle = device.get();
                devices_.push_back(std::move(device));
            }
        }
        return &list_;
    }

    // Compares the handle with the known addresses and does not dereference it, so null or a
    // foreign pointer simply gives nullptr. The result may be used after the lock is released, as
    // devices are not removed from devices_.
    Device* find(void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& device : devices_)
            if (device.get() == handle)
                return device.get();
        return nullptr;
    }

    bool start(void* handle, StreamKind kind)
    {
        Device* device = find(handle);
        if (device == nullptr || streamFailsToStart(kind, device->index))
            return false;
        // The exchange lets one of several simultaneous callers launch the thread; the others see
        // true and return. A refused start leaves the flag unset, as the failure test comes first.
        if (device->started[kind].exchange(true))
            return true; // already streaming
        // find has released mutex_ by now, which matters because launch locks it again and
        // std::mutex is not recursive.
        launch([this, device, kind] { produce(*device, kind); });
        return true;
    }

    // Runs `job` on a thread of the simulator, stopped and joined at exit.
    void launch(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!atexitRegistered_) {
            // Registered after the program's own static objects were built,
            // so it runs before they are destroyed: no callback outlives them.
            std::atexit([] { Simulator::instance().stopAll(); });
            atexitRegistered_ = true;
        }
        // stopAll has already taken the threads it will join, so a thread added now would be
        // joined by nobody.
        if (stopping_)
            return;
        threads_.emplace_back(std::move(job));
    }

    const std::atomic<bool>& running() const { return running_; }

    void stopAll()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            running_ = false;
            // The threads are moved out so that they can be joined without mutex_. A callback may
            // be inside find at this moment, and joining its thread with the lock held would wait
            // forever.
            threads.swap(threads_);
            for (const auto& device : devices_)
                device->wakeMapWorker();
        }
        // If a callback itself calls exit, this runs on one of the simulator's threads. A thread
        // cannot join itself, so that one is detached instead.
        for (std::thread& thread : threads)
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
                thread.join();
            else if (thread.joinable())
                thread.detach();
    }

private:
    void produce(Device& device, StreamKind kind)
    {
        switch (kind) {
        case Fisheye: produceFisheye(device); break;
        case Slam: produceSlam(device); break;
        case Rgb: produceRgb(device); break;
        case Gesture: produceGesture(device); break;
        default: break;
        }
    }

    void produceFisheye(Device& device)
    {
        // The buffers are reused for every frame, so the pixel pointers a callback gets hold that
        // frame until it returns; the next round draws over them.
        std::vector<int8_t> pixels[kFisheyeImages];
        for (auto& image : pixels)
            image.resize(kFisheyeWidth * kFisheyeHeight);
        Fisheye_images frame{};
        int64_t id = 0;
        runPeriodic(envNumber("TARVIC_SIM_FISHEYE_FPS", 30), running_, [&] {
            // Loaded once per round, so the null test and the call below use the same pointer even
            // if another thread registers a different callback in between.
            const fisheye_callback_ptr callback = device.fisheyeCallback.load();
            // A bright bar sweeps down the images, so every frame differs.
            const int bar = static_cast<int>(id % kFisheyeHeight);
            for (int slot = 0; slot < kFisheyeImages; ++slot) {
                // The mask keeps the value within 0 to 127, the non-negative range of int8_t, and
                // adding the slot makes the two images differ. Frame 130 fills row 130 with 2 in
                // the first image and 3 in the second.
                std::memset(pixels[slot].data() + static_cast<size_t>(bar) * kFisheyeWidth,
                            static_cast<int>(id + slot) & 0x7f, kFisheyeWidth);
                frame.images[slot] = {kFisheyeWidth, kFisheyeHeight, pixels[slot].data()};
            }
            frame.image_number = kFisheyeImages;
            frame.id = id++;
            frame.host_timestamp = hostSeconds();
            frame.edge_timestamp_us = edgeMicros(device.bornAt);
            if (callback != nullptr)
                callback(&frame, device.name.c_str());
        });
    }

    void produceRgb(Device& device)
    {
        std::vector<uint8_t> pixels(static_cast<size_t>(kColorWidth) * kColorHeight * 2, 0x80); // YUYV
        uint32_t count = 0;
        runPeriodic(envNumber("TARVIC_SIM_RGB_FPS", 30), running_, [&] {
            const rgb_callback_ptr callback = device.rgbCallback.load();
            // YUYV takes two bytes a pixel, so a row is 2560 bytes. Each frame fills one row with
            // the low byte of the count: frame 721 is back at row 1 and writes 209.
            const size_t row = count % kColorHeight;
            std::memset(pixels.data() + row * kColorWidth * 2, static_cast<int>(count & 0xff), kColorWidth * 2);
            ++count;
            Color_Image image{};
            image.codec = YUYV;
            image.width = kColorWidth;
            image.height = kColorHeight;
            image.data = pixels.data();
            image.data_size = static_cast<uint32_t>(pixels.size());
            image.host_timestamp = hostSeconds();
            image.edge_timestamp_us = edgeMicros(device.bornAt);
            if (callback != nullptr)
                callback(&image, device.name.c_str());
        });
    }

    void produceSlam(Device& device)
    {
        runPeriodic(envNumber("TARVIC_SIM_POSE_HZ", 500), running_, [&] {
            const slam_callback_ptr callback = device.slamCallback.load();
            const double t = device.seconds();
            const KeyFrame at = pathAt(t, device.index);
            Slam_Pose pose{};
            pose.position = {at.x, at.y, at.z};
            pose.orientation = {0.0f, 0.0f, static_cast<float>(t * 0.4)};
            // The quaternion, ordered x, y, z, w, holds half the yaw given above: a yaw of 0.4 t
            // about z becomes sin(0.2 t) and cos(0.2 t). Change both rates together or the two
            // orientations disagree.
            pose.quaternion = {0.0f, 0.0f, static_cast<float>(std::sin(t * 0.2)), static_cast<float>(std::cos(t * 0.2))};
            pose.confidence = 0.95;
            pose.host_timestamp = hostSeconds();
            pose.edge_timestamp = edgeMicros(device.bornAt);
            if (callback != nullptr)
                callback(pose, device.name.c_str());
        });
    }

    void produceGesture(Device& device)
    {
        runPeriodic(envNumber("TARVIC_SIM_GESTURE_HZ", 15), running_, [&] {
            const gesture_callback_ptr callback = device.gestureCallback.load();
            const double t = device.seconds();
            Gesture_Data data{};
            for (int point = 0; point < 52; ++point) {
                // The points trail along the path 0.01 s apart, so the 52 of them span about half
                // a second of motion, shrunk to a tenth and held at a depth of 0.4.
                const KeyFrame at = pathAt(t + point * 0.01, device.index);
                data.pose[point].position = {at.x * 0.1f, at.y * 0.1f, 0.4f};
                data.pose[point].confidence = 0.9;
            }
            data.scale[0] = data.scale[1] = 1.0f;
            data.status[0] = data.status[1] = 1;
            // One clock reading fills all three timestamps, so they are exactly equal within a
            // sample.
            data.timestamp[0] = data.timestamp[1] = data.fisheye_timestamp = hostSeconds();
            if (callback != nullptr)
                callback(data, device.name.c_str());
        });
    }

    std::mutex mutex_;
    bool discovered_ = false;
    bool atexitRegistered_ = false;
    bool stopping_ = false;
    std::atomic<bool> running_{true};
    Devices list_{};
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::thread> threads_;
};

// Localisation after a map command: 0 %, 25 %, ... 100 %, one step at a time.
void reportLocalisation(const Device& device, cslam_localized_ptr localized)
{
    const auto step = std::chrono::milliseconds(static_cast<int>(envNumber("TARVIC_SIM_MAP_STEP_MS", 200)));
    // Five reports, each after a pause: at 200 ms a step, 0 % comes after 200 ms and 100 % after
    // one second. This runs on the map worker, so the device's next map command waits until it
    // ends. Without a callback there is no wait at all.
    for (int percent = 0; percent <= 100 && localized != nullptr; percent += 25) {
        std::this_thread::sleep_for(step);
        // Checked after the sleep, so that a stop during the pause suppresses the report.
        if (!Simulator::instance().running().load())
            return;
        localized(static_cast<float>(percent), device.name.c_str());
    }
}

std::vector<KeyFrame> recentTrack(const Device& device)
{
    std::vector<KeyFrame> frames;
    // The time is read once so that the 240 points are evenly spaced, newest first, reaching back
    // 11.95 s. For a young device the times go below zero, where pathAt still gives points on the
    // loop.
    const double now = device.seconds();
    for (int i = 0; i < 240; ++i)
        frames.push_back(pathAt(now - i * 0.05, device.index));
    return frames;
}

template <typename Callback>
bool setCallback(void* handle, StreamKind kind, std::atomic<Callback> Device::*slot, Callback callback)
{
    Device* device = Simulator::instance().find(handle);
    if (device == nullptr)
        return false;
    (device->*slot).store(callback);
    // The callback is stored either way; the result tells whether the stream has been started.
    // Registering before the start therefore returns false, and the callback still receives frames
    // once the stream runs.
    return device->started[kind].load();
}

// Runs a map command on the device's map worker once its earlier map
// commands are done. False for an unknown device or a missing path.
template <typename Command>
bool queueMapCommand(void* handle, const char* path, Command command)
{
    Device* device = Simulator::instance().find(handle);
    if (device == nullptr || path == nullptr)
        return false;
    // Copied because the command runs later on another thread, when the caller's buffer may be
    // gone.
    const std::string file(path);
    // True from this function means queued, not done: the outcome arrives through the command's
    // own callback. mapMutex is released before launch takes mutex_, whereas stopAll takes mutex_
    // first and then mapMutex; holding both here would invert that order.
    if (device->queueMapJob([device, file, command] { command(*device, file); }))
        Simulator::instance().launch([device] { device->runMapJobs(Simulator::instance().running()); });
    return true;
}

} // namespace
} // namespace tarvicsim

using namespace tarvicsim;

TARVIC_EXPORT bool get_sdk_version(Version_Struct* version)
{
    if (version == nullptr)
        return false;
    std::snprintf(version->buffer, sizeof version->buffer, "%s", "Tarvic-general simulator 1.0.0");
    return true;
}

// The arguments are ignored and the call returns at once. The list belongs to the simulator.
TARVIC_EXPORT Devices* get_devices_until_timeout(double, char*, SLAM_START_MODE, DEVICE_SUPPORT)
{
    return Simulator::instance().discover();
}

TARVIC_EXPORT bool start_fisheye(void* handle) { return Simulator::instance().start(handle, Fisheye); }
TARVIC_EXPORT bool start_slam(void* handle) { return Simulator::instance().start(handle, Slam); }
TARVIC_EXPORT bool start_rgb(void* handle) { return Simulator::instance().start(handle, Rgb); }
TARVIC_EXPORT bool start_gesture(void* handle) { return Simulator::instance().start(handle, Gesture); }

TARVIC_EXPORT bool register_fisheye_callback(void* handle, fisheye_callback_ptr callback)
{
    return setCallback(handle, Fisheye, &Device::fisheyeCallback, callback);
}
TARVIC_EXPORT bool register_slam_callback(void* handle, slam_callback_ptr callback)
{
    return setCallback(handle, Slam, &Device::slamCallback, callback);
}
TARVIC_EXPORT bool register_rgb_callback(void* handle, rgb_callback_ptr callback)
{
    return setCallback(handle, Rgb, &Device::rgbCallback, callback);
}
TARVIC_EXPORT bool register_gesture_slam_keypoints_callback(void* handle, gesture_callback_ptr callback)
{
    return setCallback(handle, Gesture, &Device::gestureCallback, callback);
}

TARVIC_EXPORT bool set_gesture_platform(void* handle, int32_t platform, bool)
{
    Device* device = Simulator::instance().find(handle);
    if (device == nullptr)
        return false;
    device->gesturePlatform = platform;
    return true;
}

TARVIC_EXPORT bool save_map_and_switch_to_Cslam(void* handle, const char* path, save_cslam_done_ptr done,
                                                cslam_localized_ptr localized)
{
    return queueMapCommand(handle, path, [done, localized](Device& device, const std::string& file) {
        const MapStatus status = writeMapFile(file, recentTrack(device));
        // `done` is called on failure too, with quality 0, and before any localisation report;
        // those follow only a map that was written.
        const int32_t quality = status == MapOk ? 90 : 0;
        if (done != nullptr)
            done(status, quality, device.name.c_str());
        if (status == MapOk)
            reportLocalisation(device, localized);
    });
}

TARVIC_EXPORT bool load_map_and_switch_to_Cslam(void* handle, const char* path, cslam_done_ptr done,
                                                cslam_localized_ptr localized)
{
    return queueMapCommand(handle, path, [done, localized](Device& device, const std::string& file) {
        std::vector<KeyFrame> track;
        // The file is read and checked in full before `done` hears the status, and localisation
        // starts only when it was accepted.
        const MapStatus status = readMapFile(file, track);
        if (done != nullptr)
            done(status, device.name.c_str());
        if (status == MapOk)
            reportLocalisation(device, localized);
    });
}
