// SPDX-License-Identifier: MIT
// A virtual peripheral's record that a new pseudo-terminal is the device an
// earlier one was: believed only from the terminal's owner, for that very
// node, and then the link's identity check takes the new one for the old.
#include "deviceIdentity.h"
#include "ptyVouching.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/pty.h"

using namespace padlinkidentity;
using testsupport::Pty;

namespace {

struct stat statusOf(const std::string& path)
{
    struct stat status{};
    stat(path.c_str(), &status);
    return status;
}

std::string recordOf(const Pty& pty)
{
    const dev_t number = statusOf(pty.path()).st_rdev;
    return vouchingFolder(geteuid()) + "/pty-" + std::to_string(major(number)) + "-" + std::to_string(minor(number));
}

struct TamperCase {
    const char* name;
    bool needsRoot;
    std::function<void(const Pty&)> tamper;
};

void PrintTo(const TamperCase& tamper, std::ostream* out)
{
    *out << tamper.name;
}

class TamperedRecords : public ::testing::TestWithParam<TamperCase> {};

} // namespace

TEST(PtyVouching, TwoTerminalsVouchedAsOneDeviceAreTheSameDevice)
{
    Pty before, after, other, unvouched;
    const std::string device = newDeviceIdentity();
    ASSERT_EQ(vouchFor(before.path(), device), "");
    ASSERT_EQ(vouchFor(after.path(), device), "");
    ASSERT_EQ(vouchFor(other.path(), newDeviceIdentity()), "");
    const DeviceIdentity own = identityOf(statusOf(before.path()));
    EXPECT_EQ(own.vouchedAs, device);
    EXPECT_TRUE(sameDevice(own, identityOf(statusOf(after.path()))));
    EXPECT_FALSE(sameDevice(own, identityOf(statusOf(other.path()))));
    // The peripheral's word decides even for the very node: a swap can make
    // its new terminal under the old number within one tick of the clock.
    DeviceIdentity swapped = own;
    swapped.vouchedAs = newDeviceIdentity();
    EXPECT_FALSE(sameDevice(own, swapped));
    EXPECT_FALSE(sameDevice(own, identityOf(statusOf(unvouched.path()))));
    for (const Pty* pty : {&before, &after, &other})
        withdrawVouch(statusOf(pty->path()).st_rdev);
    EXPECT_EQ(vouchedIdentity(statusOf(before.path())), "");
}

TEST_P(TamperedRecords, AreNotBelieved)
{
    if (GetParam().needsRoot && geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    Pty pty;
    ASSERT_EQ(vouchFor(pty.path(), newDeviceIdentity()), "");
    ASSERT_NE(vouchedIdentity(statusOf(pty.path())), "");
    GetParam().tamper(pty);
    EXPECT_EQ(vouchedIdentity(statusOf(pty.path())), "");
    std::remove(recordOf(pty).c_str());
    std::remove((recordOf(pty) + ".real").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TamperedRecords,
    ::testing::Values(
        TamperCase{"RecordWritableByOthers", false, [](const Pty& pty) { chmod(recordOf(pty).c_str(), 0622); }},
        TamperCase{"RecordOfAnotherUser", true,
                   [](const Pty& pty) {
                       const passwd* nobody = getpwnam("nobody");
                       ASSERT_EQ(chown(recordOf(pty).c_str(), nobody != nullptr ? nobody->pw_uid : 65534, -1), 0);
                   }},
        TamperCase{"RecordThroughASymbolicLink", false,
                   [](const Pty& pty) {
                       ASSERT_EQ(rename(recordOf(pty).c_str(), (recordOf(pty) + ".real").c_str()), 0);
                       ASSERT_EQ(symlink((recordOf(pty) + ".real").c_str(), recordOf(pty).c_str()), 0);
                   }},
        // A record left by a peripheral that ended, and a new terminal under
        // its number: the node was made (changed) at another time.
        // (The node's change time has the kernel's coarse clock: changed
        // until it shows.)
        TamperCase{"NodeMadeAtAnotherTime", false,
                   [](const Pty& pty) {
                       const timespec made = statusOf(pty.path()).st_ctim;
                       ASSERT_TRUE(testsupport::waitUntil([&] {
                           chmod(pty.path().c_str(), 0600);
                           const timespec now = statusOf(pty.path()).st_ctim;
                           return now.tv_sec != made.tv_sec || now.tv_nsec != made.tv_nsec;
                       }));
                   }}),
    [](const ::testing::TestParamInfo<TamperCase>& tamper) { return std::string(tamper.param.name); });

// The folder is shared by the user's peripherals, so this runs as a user of
// its own (a child process with an unused user ID) to leave theirs alone.
TEST(PtyVouching, ARecordInAFolderOthersMayWriteIsNotBelieved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "taking a user ID of its own needs root";
    const pid_t child = fork();
    if (child == 0) {
        const uid_t user = 47000 + static_cast<uid_t>(getpid() % 1000);
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, user) != 0 ||
            syscall(SYS_setuid, user) != 0)
            _exit(10);
        int status = 11;
        {
            Pty pty;
            if (vouchFor(pty.path(), "abc") == "" && vouchedIdentity(statusOf(pty.path())) == "abc") {
                chmod(vouchingFolder(user).c_str(), 0777);
                status = vouchedIdentity(statusOf(pty.path())).empty() ? 0 : 12;
                chmod(vouchingFolder(user).c_str(), 0700);
            }
            std::remove(recordOf(pty).c_str());
        }
        rmdir(vouchingFolder(user).c_str());
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each user vouches only for the terminals they made: another user who
// vouches for a terminal of theirs with the same identity (learnt or
// guessed) does not make it the link's device.
TEST(PtyVouching, AnotherUsersTerminalVouchedWithTheSameIdentityIsAnotherDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "taking a user ID of its own needs root";
    const std::string device = newDeviceIdentity();
    Pty own;
    ASSERT_EQ(vouchFor(own.path(), device), "");
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        const uid_t user = 48000 + static_cast<uid_t>(getpid() % 1000);
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, user) != 0 ||
            syscall(SYS_setuid, user) != 0)
            _exit(10);
        {
            Pty planted;
            const std::string answer = vouchFor(planted.path(), device) == "" ? planted.path() : "";
            (void)!write(toParent[1], answer.data(), answer.size());
            close(toParent[1]);
            char done = 0;
            (void)!read(toChild[0], &done, 1); // the terminal lives until the parent has looked
            withdrawVouch(statusOf(planted.path()).st_rdev);
        }
        rmdir(vouchingFolder(user).c_str());
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    char path[256] = {};
    const ssize_t length = read(toParent[0], path, sizeof path - 1);
    close(toParent[0]);
    bool same = true;
    std::string vouched;
    if (length > 0) {
        const DeviceIdentity planted = identityOf(statusOf(path));
        vouched = planted.vouchedAs;
        same = sameDevice(identityOf(statusOf(own.path())), planted);
    }
    close(toChild[1]);
    waitpid(child, nullptr, 0);
    withdrawVouch(statusOf(own.path()).st_rdev);
    ASSERT_GT(length, 0) << "the other user could not vouch for a terminal";
    EXPECT_EQ(vouched, device); // the other user's record is believed for the other user's terminal...
    EXPECT_FALSE(same);         // ...but it is not the link's device
}
