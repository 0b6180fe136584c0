// SPDX-License-Identifier: MIT
#include "ptyVouching.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace padlinkidentity {

namespace {

// Records on disk that a pseudo-terminal is a given device, and gives that identity back only
// while the record fits the node. vouchFor writes three lines (header, node line, identity) to a
// file named after the device number; vouchedIdentity reads that file and compares the first two
// lines with what it expects for the node's present status. Writer and reader share the helpers
// for folder, file name and node line, so changing one of these changes both sides and orphans
// records already written.
constexpr const char* kRecordHeader = "padlink-vouch 1";
// A record with a 64-character identity stays below 160 bytes, so a single read of this size takes
// it whole.
constexpr size_t kLongestRecord = 512;

std::string recordName(dev_t number)
{
    // Major 136 and minor 3 give "pty-136-3".
    return "pty-" + std::to_string(major(number)) + "-" + std::to_string(minor(number));
}

// Whether `status` belongs to `user` and nobody else may write it.
bool ownedAlone(const struct stat& status, uid_t user)
{
    return status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The record's text, "" when it cannot be trusted: the folder and the
// record must be `user`'s alone, and neither may be a symbolic link.
std::string trustedRecordText(uid_t user, dev_t number)
{
    const int folder = open(vouchingFolder(user).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return "";
    struct stat status{};
    std::string text;
    if (fstat(folder, &status) == 0 && ownedAlone(status, user)) {
        // Opened relative to the folder descriptor just checked, so replacing the folder's path in
        // between changes nothing. O_NONBLOCK keeps a FIFO under this name from stalling the open;
        // the S_ISREG test then turns it down.
        const int record = openat(folder, recordName(number).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (record >= 0) {
            char bytes[kLongestRecord];
            ssize_t length = -1;
            if (fstat(record, &status) == 0 && S_ISREG(status.st_mode) && ownedAlone(status, user))
                length = read(record, bytes, sizeof bytes);
            if (length > 0)
                text.assign(bytes, static_cast<size_t>(length));
            close(record);
        }
    }
    close(folder);
    return text;
}

std::string nodeLine(const struct stat& terminal)
{
    // st_ctim also moves on a chmod or chown of the node, so a record written before such a change
    // no longer matches.
    return "node " + std::to_string(static_cast<unsigned long long>(terminal.st_dev)) + " " +
           std::to_string(static_cast<long long>(terminal.st_ctim.tv_sec)) + " " +
           std::to_string(static_cast<long long>(terminal.st_ctim.tv_nsec));
}

bool isIdentity(const std::string& text)
{
    // Letters and digits only, which also keeps line breaks out of the three-line record.
    if (text.empty() || text.size() > 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

} // namespace

std::string vouchingFolder(uid_t user)
{
    const std::string runtime = "/run/user/" + std::to_string(user);
    struct stat status{};
    // lstat, so a symbolic link in place of the runtime folder fails S_ISDIR and the /tmp name is
    // used.
    if (lstat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user)
        return runtime + "/padlink-peripherals";
    return "/tmp/padlink-peripherals-" + std::to_string(user);
}

std::string vouchedIdentity(const struct stat& terminal)
{
    const std::string text = trustedRecordText(terminal.st_uid, terminal.st_rdev);
    std::istringstream lines(text);
    std::string header, node, identity;
    std::getline(lines, header);
    std::getline(lines, node);
    std::getline(lines, identity);
    // A record left by a peripheral that was killed names a node that ended:
    // a new pseudo-terminal under the same number was made at another time.
    if (header != kRecordHeader || node != nodeLine(terminal) || identity.rfind("identity ", 0) != 0)
        return "";
    identity.erase(0, std::strlen("identity "));
    return isIdentity(identity) ? identity : "";
}

std::string vouchFor(const std::string& terminalPath, const std::string& identity)
{
    struct stat terminal{};
    if (stat(terminalPath.c_str(), &terminal) != 0)
        return terminalPath + ": " + std::strerror(errno);
    if (!isIdentity(identity))
        return "an identity is letters and digits";
    const uid_t user = geteuid();
    const std::string folder = vouchingFolder(user);
    struct stat status{};
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return folder + ": " + std::strerror(errno);
    // mkdir accepts a folder that already exists, so its type, owner and mode are checked here
    // before anything is written into it.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !ownedAlone(status, user))
        return folder + " is not a folder of this user's alone";
    const std::string record = folder + "/" + recordName(terminal.st_rdev);
    const std::string staged = record + ".new";
    const std::string text = std::string(kRecordHeader) + "\n" + nodeLine(terminal) + "\nidentity " + identity + "\n";
    // A staged file left by an interrupted run would make the O_EXCL open below fail.
    unlink(staged.c_str());
    const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return staged + ": " + std::strerror(errno);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // The rename replaces an older record in one step: a reader finds the old text or the new,
    // never half of one.
    if (!written || rename(staged.c_str(), record.c_str()) != 0) {
        unlink(staged.c_str());
        return record + ": " + std::strerror(errno);
    }
    return "";
}

void withdrawVouch(dev_t number)
{
    unlink((vouchingFolder(geteuid()) + "/" + recordName(number)).c_str());
}

std::string newDeviceIdentity()
{
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked for, so each round requests only the rest.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    std::string text;
    char digits[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

} // namespace padlinkidentity
