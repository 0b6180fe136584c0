// SPDX-License-Identifier: MIT
// The speed the kernel holds for the line, read with TCGETS2, after the
// library set it: the check that the library translates between a
// SerialPort::BaudRate (the kernel's code) and the C library's speed_t, whose
// encoding changed in glibc 2.42. Built against either C library, a wrong
// translation leaves the kernel at another rate and these tests fail.
#include <gtest/gtest.h>

#include <string>

#include "padLink/padLinkDriver.h"
#include "padLink/serialPort.h"
#include "support/capture.h"
#include "support/kernelSpeed.h"
#include "support/link.h"
#include "support/pty.h"

using testsupport::kernelOutputRate;
using testsupport::kernelSpeedCode;
using testsupport::Pty;
using testsupport::StderrCapture;

namespace {

constexpr const char* kRefused = "did not take the line settings";

} // namespace

TEST(LineSpeedCodes, EveryBaudRateIsTheKernelsCodeOfItsRate)
{
    ASSERT_EQ(baudRateMap.size(), 31u);
    for (const auto& [rate, speed] : baudRateMap) {
        const auto code = kernelSpeedCode(static_cast<unsigned long>(rate));
        ASSERT_TRUE(code.has_value()) << rate;
        EXPECT_EQ(static_cast<unsigned>(speed), *code) << rate;
    }
}

TEST(LineSpeedHeldByTheKernel, AfterAnOpenAtEachStandardRate)
{
    for (const auto& [rate, speed] : baudRateMap) {
        if (rate == 0)
            continue; // 0 hangs the line up rather than setting a speed
        Pty pty;
        StderrCapture err;
        SerialPort::OpenOptions options = SerialPort::defaultOptions;
        options.speed = SerialPort::BaudRateMake(static_cast<unsigned long>(rate));
        SerialPort port(pty.path(), options);
        ASSERT_TRUE(port.isOpen()) << rate;
        EXPECT_EQ(kernelOutputRate(pty.slave()), static_cast<unsigned long>(rate)) << rate;
        EXPECT_EQ(err.text().find(kRefused), std::string::npos) << rate << ": " << err.text();
        port.close();
    }
}

using LinkSpeed = testsupport::LinkOnPty;

TEST_F(LinkSpeed, KernelHoldsOneMegabaudOnceTheLinkStarts)
{
    StderrCapture err;
    startPadLink();
    EXPECT_EQ(kernelOutputRate(pty.slave()), 1000000ul);
    EXPECT_EQ(err.text().find(kRefused), std::string::npos) << err.text();
}

// A value outside the enumeration is no speed: the line keeps the one it had
// (as cfsetospeed refused an unknown code before glibc 2.42, and as it would
// not if the value reached it as a rate), and the refusal names the code.
TEST(LineSpeedHeldByTheKernel, AValueTheEnumerationDoesNotNameLeavesTheSpeed)
{
    Pty pty;
    termios found{};
    tcgetattr(pty.slave(), &found);
    cfsetspeed(&found, B9600);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &found), 0);
    StderrCapture err;
    SerialPort::OpenOptions options = SerialPort::defaultOptions;
    options.speed = static_cast<SerialPort::BaudRate>(0x1010);
    SerialPort port(pty.path(), options);
    ASSERT_TRUE(port.isOpen());
    EXPECT_EQ(kernelOutputRate(pty.slave()), 9600ul);
    EXPECT_NE(err.text().find("did not take the line settings: asked for speed code 4112 baud, 8 data bits, "
                              "the device runs at 9600 baud, 8 data bits\n"),
              std::string::npos)
        << err.text();
    port.close();
}
