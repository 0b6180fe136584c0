// SPDX-License-Identifier: MIT
// streamprobe run as a user runs it, from the build folder, against the
// simulated SDK beside it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/process.h"

using testsupport::countOf;
using testsupport::Process;
using testsupport::TempDir;

namespace {

// streamprobe in a folder of its own (map.bin is relative to it).
struct Probe {
    TempDir folder;
    std::unique_ptr<Process> process;

    explicit Probe(std::vector<std::string> env, bool stdinFromTest = true)
    {
        env.push_back("TARVIC_SIM_MAP_STEP_MS=5");
        process = std::make_unique<Process>(std::vector<std::string>{STREAMPROBE_PATH},
                                            Process::Options{env, folder.path(), stdinFromTest});
    }
    Process& operator*() { return *process; }
    Process* operator->() { return process.get(); }
};

#ifndef PADLINK_SANITIZED // the rates are checked only at full speed
// Rates printed on lines that contain `marker`.
std::vector<double> ratesOf(const std::string& output, const std::string& marker)
{
    std::vector<double> rates;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find(marker) != std::string::npos)
            rates.push_back(std::stod(line.substr(line.rfind('@') + 1)));
    return rates;
}
#endif

} // namespace

TEST(Streamprobe, TwoDevicesStreamAndTheMapKeysAddressTheFirst)
{
    Probe probe({"TARVIC_SIM_DEVICES=2"});
    ASSERT_TRUE(probe->waitForText("SDK version:Tarvic-general simulator 1.0.0\n"));
    // The first line of a stream names whichever device delivered first.
    for (const char* line : {"  fisheye callback:2 width:640 height:400@0 fps",
                             "  rgb callback  width:1280 height:720@0 fps", "  slam callbcak x:"})
        ASSERT_TRUE(probe->waitForText(line)) << line << "\n" << probe->output();
    // one callback serves both devices: a line names whichever delivered the frame
    ASSERT_TRUE(probe->waitForOutput([](const std::string& out) {
        return countOf(out, "TarvicSim-1  fisheye") + countOf(out, "TarvicSim-0  fisheye") >= 4;
    })) << probe->output();

    probe->write("sl\n");
    ASSERT_TRUE(probe->waitForText("status:0 quality:90 device name:TarvicSim-0\n")) << probe->output();
    ASSERT_TRUE(probe->waitForText("status:0 device name:TarvicSim-0\n")) << probe->output();
    ASSERT_TRUE(probe->waitForOutput([](const std::string& out) {
        return countOf(out, "percent:100 device name:TarvicSim-0\n") == 2;
    })) << probe->output();
    EXPECT_EQ(countOf(probe->output(), "device name:TarvicSim-1"), 0);

    probe->write("S\nL\n\n"); // upper case and blank lines do nothing
    ASSERT_TRUE(probe->waitForOutput([](const std::string& out) { return countOf(out, "fisheye callback") >= 8; }));
    EXPECT_EQ(countOf(probe->output(), "status:"), 2);
    std::ifstream map(probe.folder.file("map.bin"), std::ios::binary);
    EXPECT_TRUE(map.good());

#ifndef PADLINK_SANITIZED
    // Both devices at 30 frame sets a second feed one counter: about 60.
    const std::vector<double> fisheye = ratesOf(probe->output(), "fisheye callback");
    ASSERT_GE(fisheye.size(), 3u);
    EXPECT_NEAR(fisheye.back(), 60, 20);
    const std::vector<double> poses = ratesOf(probe->output(), "slam callbcak");
    EXPECT_NEAR(poses.back(), 1000, 300);
#endif
    EXPECT_EQ(probe->stop(), 128 + SIGTERM); // runs until it is killed
}

TEST(Streamprobe, StandardInputAtEndStillStreams)
{
    Probe probe({}, /*stdinFromTest=*/false);
    ASSERT_TRUE(probe->waitForOutput([](const std::string& out) { return countOf(out, "fisheye callback") >= 2; }))
        << probe->output();
    EXPECT_EQ(countOf(probe->output(), "status:"), 0);
    EXPECT_FALSE(std::ifstream(probe.folder.file("map.bin")).good());
}

TEST(Streamprobe, BadMapFilesAreReportedAndStreamingGoesOn)
{
    Probe probe({});
    ASSERT_TRUE(probe->waitForText("fisheye callback"));
    probe->write("l\n"); // no map.bin yet
    ASSERT_TRUE(probe->waitForText("status:-2 device name:TarvicSim-0\n")) << probe->output();

    std::ofstream(probe.folder.file("map.bin")) << "this is not a map";
    probe->write("l\n");
    ASSERT_TRUE(probe->waitForText("status:-4 device name:TarvicSim-0\n")) << probe->output();
    EXPECT_EQ(countOf(probe->output(), "percent:"), 0);

    const int before = countOf(probe->output(), "fisheye callback");
    ASSERT_TRUE(probe->waitForOutput(
        [before](const std::string& out) { return countOf(out, "fisheye callback") > before; }));
}

TEST(Streamprobe, NoDeviceMeansNoStreamsAndIgnoredMapKeys)
{
    Probe probe({"TARVIC_SIM_DEVICES=0"});
    ASSERT_TRUE(probe->waitForText("SDK version:"));
    probe->write("s\n");
    ASSERT_TRUE(probe->waitForText("no device: map command ignored\n")) << probe->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe->waitForOutput([](const std::string&) { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(countOf(probe->output(), "callback"), 0) << probe->output();
}

TEST(Streamprobe, AStreamThatFailsOnOneDeviceStillRunsOnTheOther)
{
    Probe probe({"TARVIC_SIM_DEVICES=2", "TARVIC_SIM_FAIL=rgb@0,gesture"});
    ASSERT_TRUE(probe->waitForOutput([](const std::string& out) { return countOf(out, "rgb callback") >= 2; }))
        << probe->output();
    EXPECT_EQ(countOf(probe->output(), "TarvicSim-0  rgb"), 0);
    EXPECT_TRUE(probe->waitForText("fisheye callback")); // the other streams still run
}
