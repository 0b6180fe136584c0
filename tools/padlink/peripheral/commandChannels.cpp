// SPDX-License-Identifier: MIT
#include "peripheral/commandChannels.h"

#include "common/commands.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace padlinktool {

namespace {

// A line longer than this is no command: it is answered as an error and
// the rest of it is skipped.
constexpr size_t kLongestLine = 4096;

void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return; // the client went away
        done += static_cast<size_t>(n);
    }
}

// Whether standard input may be read now: not once it ended, and not from a
// terminal while padlink runs in the background there (`padlink peripheral &`),
// where a read would stop it (SIGTTIN). Asked again each turn: fg and bg move it.
bool stdinReadable(bool open)
{
    return open && (isatty(0) == 0 || tcgetpgrp(0) == getpgrp());
}

// Whether a live program accepts connections at `address`: its socket is
// not one left behind, and is not taken from it.
bool someoneListens(const sockaddr_un& address)
{
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listens =
        probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0)
        close(probe);
    return listens;
}

// Whether the client on `fd` runs as this user (or as root): nobody else
// commands this peripheral, whatever the socket file's mode came to be.
bool clientMayCommand(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == geteuid() || peer.uid == 0);
}

} // namespace

CommandChannels::~CommandChannels()
{
    for (const Client& client : clients_)
        close(client.fd);
    if (listener_ >= 0) {
        close(listener_);
        // Only its own socket: one made at the path since (ours removed
        // meanwhile) belongs to another program.
        struct stat now{};
        if (lstat(socketPath_.c_str(), &now) == 0 && now.st_dev == socketNode_.st_dev && now.st_ino == socketNode_.st_ino)
            unlink(socketPath_.c_str());
    }
}

std::string CommandChannels::listenAt(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return path + ": the path is too long for a unix socket";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    struct stat existing{};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return path + " exists and is not a socket";
        if (someoneListens(address))
            return path + ": another program takes commands there (another padlink peripheral?)";
        unlink(path.c_str()); // left by an earlier run that was killed
    }
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Made for this user alone whatever the umask: a command unplugs the
    // device. (No other thread runs yet to be surprised by the umask.)
    const mode_t umaskBefore = umask(0177);
    const bool bound = listener_ >= 0 && bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(umaskBefore);
    if (!bound || listen(listener_, 8) != 0) {
        const std::string error = path + ": " + std::strerror(errno);
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
        return error;
    }
    socketPath_ = path;
    lstat(path.c_str(), &socketNode_);
    return "";
}

// Reads what `fd` has; runs each whole line. False once it ended.
bool CommandChannels::readLines(int fd, std::string& pending, const Run& run,
                                const std::function<void(const std::string&)>& answer)
{
    char chunk[1024];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n < 0)
        return true;
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        answer(run(line));
    }
    if (pending.size() > kLongestLine) {
        pending.clear();
        answer("error: a command line is at most " + std::to_string(kLongestLine) + " bytes");
    }
    return true;
}

void CommandChannels::serve(const Run& run, const Print& printAnswer)
{
    bool stdinOpen = true;
    std::string stdinPending;
    while (!interrupted()) {
        std::vector<pollfd> watched{{interruptDescriptor(), POLLIN, 0}, {stdinReadable(stdinOpen) ? 0 : -1, POLLIN, 0},
                                    {listener_, POLLIN, 0}};
        for (const Client& client : clients_)
            watched.push_back({client.fd, POLLIN, 0});
        // The timeout lets interrupted() see a closed output too.
        if (poll(watched.data(), watched.size(), 200) <= 0)
            continue;
        if (watched[1].revents != 0)
            stdinOpen = readLines(0, stdinPending, run, printAnswer);
        if (watched[2].revents != 0) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0 && clientMayCommand(client))
                clients_.push_back({client, ""});
            else if (client >= 0)
                close(client);
        }
        for (size_t i = 3; i < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            Client& client = clients_[i - 3];
            const int fd = client.fd;
            if (!readLines(fd, client.pending, run, [fd](const std::string& answer) { writeAll(fd, answer + "\n"); })) {
                close(fd);
                client.fd = -1;
            }
        }
        for (size_t i = clients_.size(); i-- > 0;)
            if (clients_[i].fd < 0)
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

} // namespace padlinktool
