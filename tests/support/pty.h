// SPDX-License-Identifier: MIT
#pragma once
// Test support: a pseudo-terminal whose master side plays the peripheral, and
// generous waiting helpers (tests wait for events, they never assert speed).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rawPty.h"

namespace testsupport {

constexpr auto kPatience = std::chrono::seconds(20);

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = kPatience)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Pty {
public:
    Pty()
    {
        const padlinkkit::RawPty pty = padlinkkit::openRawPty();
        master_ = pty.master;
        slave_ = pty.slave;
        path_ = pty.path;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty()
    {
        closeMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // The test's own descriptor of the device side; the device stays while
    // the peer side is open.
    void closeSlave()
    {
        if (slave_ >= 0)
            ::close(slave_);
        slave_ = -1;
    }

    void closeMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Plays this device pulled out and plugged in again: every open
    // descriptor of the terminal side hangs up, as an unplugged adapter's
    // do, while the device itself stays and opens again (the test's own
    // descriptor is opened anew). Needs CAP_SYS_ADMIN (TIOCVHANGUP); false
    // without.
    bool hangUp()
    {
        if (ioctl(slave_, TIOCVHANGUP) != 0)
            return false;
        ::close(slave_);
        // Whatever the hung-up holders left on the terminal stays for the
        // next one to find, as it does on a real line.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return slave_ >= 0;
    }

    // Writes every byte to the peripheral side, waiting while the queue is full.
    void send(const void* data, size_t size)
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        size_t done = 0;
        const bool ok = waitUntil([&] {
            const ssize_t n = ::write(master_, bytes + done, size - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            return done == size;
        });
        if (!ok)
            throw std::runtime_error("peer could not write");
    }
    void send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }

    // Reads until `size` bytes arrived at the peripheral side or patience ran out.
    std::vector<uint8_t> receive(size_t size)
    {
        std::vector<uint8_t> got;
        uint8_t chunk[4096];
        waitUntil([&] {
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n > 0)
                got.insert(got.end(), chunk, chunk + n);
            return got.size() >= size;
        });
        return got;
    }

    // Everything waiting at the peripheral side now.
    std::vector<uint8_t> drain()
    {
        std::vector<uint8_t> got;
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = ::read(master_, chunk, sizeof chunk)) > 0)
            got.insert(got.end(), chunk, chunk + n);
        return got;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A replugged adapter: a fresh pseudo-terminal appears under `devicePath`, a
// symbolic link that is swapped in one step, as a device node appears.
inline std::unique_ptr<Pty> plugInAt(const std::string& devicePath)
{
    auto peer = std::make_unique<Pty>();
    const std::string staged = devicePath + ".new";
    std::filesystem::create_symlink(peer->path(), staged);
    std::filesystem::rename(staged, devicePath);
    return peer;
}

// An unplugged adapter: the peer side closes (the far side hangs up, as an
// unplugged USB adapter does) and the node vanishes with it.
inline void pullOutFrom(const std::string& devicePath, Pty& peer)
{
    peer.closeMaster();
    std::filesystem::remove(devicePath);
}

// A session whose controlling terminal is the terminal `slave` opens, as a
// shell's in a terminal window: a forked session leader that waits until
// this is destroyed, or the test process ends.
class SessionOnTerminal {
public:
    explicit SessionOnTerminal(int slave)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        leader_ = fork();
        if (leader_ == 0) {
            // Not left behind by a test process that is killed (a timeout).
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(1);
            const char took = setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
            if (write(ready[1], &took, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        ::close(ready[1]);
        char took = 0;
        took_ = leader_ > 0 && read(ready[0], &took, 1) == 1 && took == 'y';
        ::close(ready[0]);
    }
    ~SessionOnTerminal()
    {
        if (leader_ > 0) {
            kill(leader_, SIGKILL);
            waitpid(leader_, nullptr, 0);
        }
    }
    SessionOnTerminal(const SessionOnTerminal&) = delete;
    SessionOnTerminal& operator=(const SessionOnTerminal&) = delete;

    pid_t leader() const { return leader_; }
    // Whether the terminal became the session's controlling terminal.
    bool took() const { return took_; }

private:
    pid_t leader_ = -1;
    bool took_ = false;
};

// Whether this process may hang up a terminal (Pty::hangUp).
inline bool canHangUpTerminals()
{
    Pty probe;
    return probe.hangUp();
}

inline std::vector<uint8_t> allByteValues()
{
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    return bytes;
}

// Bytes received on a terminal and not yet read by anyone.
inline int bytesWaiting(int fd)
{
    int count = 0;
    ioctl(fd, FIONREAD, &count);
    return count;
}

// Whether the terminal is in exclusive mode (TIOCEXCL): 1 or 0.
inline int exclusiveMode(int fd)
{
    int on = -1;
    ioctl(fd, TIOCGEXCL, &on);
    return on;
}

// Whether an open file holds a lock (flock) on the node at `path`, as the
// link's port does. Read from /proc/locks, so that asking takes nothing.
inline bool flockHeld(const std::string& path)
{
    struct stat node{};
    if (::stat(path.c_str(), &node) != 0)
        return false;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, " %02x:%02x:%lu ", major(node.st_dev), minor(node.st_dev),
                  static_cast<unsigned long>(node.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find(" FLOCK ") != std::string::npos && line.find(" -> ") == std::string::npos &&
            line.find(wanted) != std::string::npos)
            return true;
    return false;
}

// Number of threads of this process.
inline int threadCount()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// Whether thread `tid` of this process is still listed. A joined thread
// stays listed until the kernel has finished it: a moment that an emulated
// machine makes long enough to see, so counts of threads are waited for.
inline bool threadListed(pid_t tid)
{
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Number of threads of this process that carry `name`.
inline int threadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        char comm[32] = {};
        const int fd = ::open((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), O_RDONLY);
        const ssize_t length = fd >= 0 ? ::read(fd, comm, sizeof comm - 1) : -1;
        if (fd >= 0)
            ::close(fd);
        count += length > 0 && std::string(comm, static_cast<size_t>(length)) == name + "\n";
    }
    closedir(tasks);
    return count;
}

// Number of open descriptors of this process.
inline int openDescriptorCount()
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++count;
    return count;
}

} // namespace testsupport
