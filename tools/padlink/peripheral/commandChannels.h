// SPDX-License-Identifier: MIT
#pragma once
// Where padlink peripheral takes its commands: lines on standard input and
// on a unix socket (--control PATH), each answered with one line where it
// came from. The socket is made at the start and removed at the end.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace padlinktool {

class CommandChannels {
public:
    using Run = std::function<std::string(const std::string& line)>;
    using Print = std::function<void(const std::string& line)>;

    CommandChannels() = default;
    ~CommandChannels();
    CommandChannels(const CommandChannels&) = delete;
    CommandChannels& operator=(const CommandChannels&) = delete;

    /// Makes the control socket at `path`, for this user alone (a socket
    /// left there by an earlier run is replaced; one a live program listens
    /// on, or anything else, is refused). Returns "" or what went wrong.
    std::string listenAt(const std::string& path);

    /// Serves commands until a stop signal: `run` answers each line (a
    /// client of another user is hung up on unheard), and the answer goes back to the socket's client, or to `printAnswer` for
    /// standard input. The end of standard input ends only its reading.
    void serve(const Run& run, const Print& printAnswer);

private:
    struct Client {
        int fd;
        std::string pending;
    };
    bool readLines(int fd, std::string& pending, const Run& run, const std::function<void(const std::string&)>& answer);

    int listener_ = -1;
    std::string socketPath_;
    struct stat socketNode_{}; // the socket as made, to remove no other at the end
    std::vector<Client> clients_;
};

} // namespace padlinktool
