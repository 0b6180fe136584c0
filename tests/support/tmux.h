// SPDX-License-Identifier: MIT
#pragma once
// A terminal a test can type into and read: a tmux server of the test's own
// (its socket in a folder of its own, no configuration file) with one
// detached session whose pane runs a command. Keys go in with send-keys, the
// screen comes back with capture-pane, and the pane's pseudo-terminal can be
// opened to read its settings. The server and its folder end with the object.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

constexpr const char* kTmux = "/usr/bin/tmux";

inline bool tmuxInstalled()
{
    return access(kTmux, X_OK) == 0;
}

class Tmux {
public:
    /// Starts a session whose pane runs `command` (through /bin/sh).
    explicit Tmux(const std::string& command) : socket_(folder_.file("socket"))
    {
        run({"new-session", "-d", "-x", "120", "-y", "30", "-s", "test", command});
    }
    ~Tmux()
    {
        try {
            run({"kill-server"});
        } catch (const std::exception&) { // the server already ended
        }
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    /// send-keys with tmux's key names ("Tab", "Up", "C-c").
    void sendKeys(const std::vector<std::string>& keys)
    {
        std::vector<std::string> args{"send-keys", "-t", "test"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
    }
    /// Types `text` as it is.
    void type(const std::string& text) { run({"send-keys", "-t", "test", "-l", text}); }

    /// What the pane shows, line by line (UTF-8).
    std::string screen() { return run({"capture-pane", "-p", "-t", "test"}); }

    /// The pane's pseudo-terminal, e.g. /dev/pts/7.
    std::string paneTerminal()
    {
        std::string path = run({"display-message", "-p", "-t", "test", "#{pane_tty}"});
        while (!path.empty() && path.back() == '\n')
            path.pop_back();
        return path;
    }

    /// The pane terminal's settings now; false when they cannot be read.
    bool paneSettings(termios& settings)
    {
        const int fd = ::open(paneTerminal().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const bool read = fd >= 0 && tcgetattr(fd, &settings) == 0;
        if (fd >= 0)
            ::close(fd);
        return read;
    }

private:
    // Runs one tmux command against this server; its output.
    std::string run(std::vector<std::string> args)
    {
        // -u: the pane's text is UTF-8 whatever this process's locale.
        args.insert(args.begin(), {kTmux, "-u", "-S", socket_, "-f", "/dev/null"});
        Process tmux(args, {{"LC_ALL=C.UTF-8"}, "", false});
        if (tmux.wait() != 0)
            throw std::runtime_error("tmux " + args[6] + " failed: " + tmux.errors());
        return tmux.output();
    }

    TempDir folder_;
    const std::string socket_;
};

} // namespace testsupport
