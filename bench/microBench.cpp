// SPDX-License-Identifier: MIT
// Per-call costs: the frame-rate counter, streamprobe's frame copies, the
// check byte, and one sendData on a pseudo-terminal.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "padLink/padLinkDriver.h"
#include "rawPty.h"
#include "stdoutAside.h"
#include "streamCallbacks.h"

namespace {

void FpsCountTic(benchmark::State& state)
{
    FpsCount counter;
    for (auto _ : state)
        counter.tic();
    benchmark::DoNotOptimize(counter.frames_ts.data());
}
BENCHMARK(FpsCountTic);

void FpsCountFps(benchmark::State& state)
{
    FpsCount counter;
    for (int i = 0; i < 34; ++i)
        counter.tic();
    for (auto _ : state)
        benchmark::DoNotOptimize(counter.fps());
}
BENCHMARK(FpsCountFps);

void FisheyeFrameSetCopy(benchmark::State& state)
{
    std::vector<int8_t> left(640 * 400, 1), right(640 * 400, 2);
    Fisheye_images frame{};
    frame.image_number = 2;
    frame.images[0] = {640, 400, left.data()};
    frame.images[1] = {640, 400, right.data()};
    for (auto _ : state)
        fisheye_register_callback(&frame, "bench");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 640 * 400);
}
BENCHMARK(FisheyeFrameSetCopy);

void ColorFrameCopy(benchmark::State& state)
{
    std::vector<uint8_t> pixels(1280 * 720 * 2, 3);
    Color_Image image{};
    image.width = 1280;
    image.height = 720;
    image.data = pixels.data();
    image.data_size = static_cast<uint32_t>(pixels.size());
    for (auto _ : state)
        rgb_register_callback(&image, "bench");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels.size()));
}
BENCHMARK(ColorFrameCopy);

void CheckByte64(benchmark::State& state)
{
    std::vector<char> frame(64, 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(calculateCRC(frame.data(), 64));
}
BENCHMARK(CheckByte64);

// sendData of 64-byte frames: the "send data" line and one write(2) each.
// Argument 1: with an event callback registered, which must cost a send
// nothing (events come only with changes of the port); 2: with the messages
// sent nowhere.
void SendData64(benchmark::State& state)
{
    if (state.range(0) == 1)
        registerLinkEventCallback([](const LinkEvent&) {});
    if (state.range(0) == 2)
        setLinkMessages(LinkMessages::none);
    // The library's port is made once per process, so one terminal serves
    // every run of this benchmark.
    static const int master = [] {
        const padlinkkit::RawPty pty = padlinkkit::openRawPty();
        fcntl(pty.master, F_SETFL, O_NONBLOCK);
        setSerialName(pty.path);
        return pty.master;
    }();
    startPadLink();
    std::vector<char> frame(64, 0x5A), sink(65536);
    constexpr int kBurst = 32; // 2 KiB: fits the terminal's queue
    int64_t refused = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            refused += sendData(frame.data(), 64) != 64;
        state.PauseTiming(); // the peer empties the queue, untimed
        while (read(master, sink.data(), sink.size()) > 0) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.counters["refused"] = static_cast<double>(refused);
    stopPadLink();
    unregisterLinkEventCallback();
    setLinkMessages(LinkMessages::standardOutput);
}
BENCHMARK(SendData64)->Arg(0)->Arg(1)->Arg(2);

// The same bursts written straight to the terminal: the floor under sendData.
void RawWrite64(benchmark::State& state)
{
    const padlinkkit::RawPty pty = padlinkkit::openRawPty();
    const int peer = pty.master, line = pty.slave;
    fcntl(peer, F_SETFL, O_NONBLOCK);
    fcntl(line, F_SETFL, O_NONBLOCK);
    std::vector<char> frame(64, 0x5A), sink(65536);
    constexpr int kBurst = 32;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            benchmark::DoNotOptimize(write(line, frame.data(), 64));
        state.PauseTiming();
        while (read(peer, sink.data(), sink.size()) > 0) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    close(peer);
    close(line);
}
BENCHMARK(RawWrite64);

} // namespace

// The callbacks' report lines and the library's messages go to standard
// output; while measuring they go to /dev/null and the results to the
// original standard output.
int main(int argc, char** argv)
{
    const padlinkkit::StdoutAside aside;
    benchmark::Initialize(&argc, argv);
    // Appended, never truncated: standard output may be a file.
    std::ofstream report("/proc/self/fd/" + std::to_string(fileno(aside.original())), std::ios::app);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
