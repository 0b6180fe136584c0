// SPDX-License-Identifier: MIT
#pragma once
// Test support: runs a program as a user runs it, with its own working folder,
// extra environment, standard input from the test, and its output collected;
// also as the unprivileged user nobody, from a copy that user can reach.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class Process {
public:
    struct Options {
        std::vector<std::string> env;   // NAME=value, added to this process's environment
        std::string workingDirectory;   // empty: the test's own
        bool stdinFromTest = true;      // false: standard input is /dev/null
    };

    Process(const std::vector<std::string>& argv, const Options& options)
    {
        int in[2] = {-1, -1}, out[2], err[2];
        if ((options.stdinFromTest && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
            pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.stdinFromTest)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (!options.workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e)
            if (!setByOptions(*e, options.env))
                envText.emplace_back(*e);
        envText.insert(envText.end(), options.env.begin(), options.env.end());
        std::vector<char*> envp, args;
        for (std::string& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argText(argv);
        for (std::string& a : argText)
            args.push_back(a.data());
        args.push_back(nullptr);

        // Started as from a terminal's shell, whatever the test runner was
        // started with (nohup, a background job ignoring SIGHUP or SIGQUIT):
        // the stop signals and SIGPIPE at their default actions.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            sigaddset(&defaults, stop);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (options.stdinFromTest)
            ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~Process()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0)
                ::close(fd);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write(const std::string& text)
    {
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the program");
    }
    void closeStdin()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    // Collects output until `done(stdout)` holds, the program ends, or the
    // (generous) limit passes. Returns whether `done` held.
    bool waitForOutput(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(out_)) {
            if (std::chrono::steady_clock::now() > deadline || !pump(100))
                return done(out_);
        }
        return true;
    }
    bool waitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        return waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
    }

    // Waits for the program to end by itself; returns its exit status
    // (128 + signal when a signal ended it, -1 when it did not end in time).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited_ && std::chrono::steady_clock::now() < deadline)
            pump(50);
        // What it wrote just before it ended may still wait in the pipes.
        while (exited_ && pump(0) && std::chrono::steady_clock::now() < deadline) {
        }
        return exited_ ? status_ : -1;
    }

    // Ends the program with a signal and returns its exit status.
    int stop(int signal = SIGTERM)
    {
        if (!exited_)
            kill(pid_, signal);
        return wait();
    }

    // Whether the program still runs; collects what it wrote meanwhile.
    bool running()
    {
        pump(0);
        return !exited_;
    }

    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    // Whether `entry` (NAME=value) names a variable the options set: theirs wins.
    static bool setByOptions(const std::string& entry, const std::vector<std::string>& env)
    {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& e : env)
            if (e.compare(0, name.size(), name) == 0)
                return true;
        return false;
    }

    // Reads what is available; false once the program ended and its output is drained.
    bool pump(int timeoutMs)
    {
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        poll(fds, 2, timeoutMs);
        bool readSomething = false;
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
                readSomething = true;
            }
        }
        bool endedNow = false; // then what it wrote last may not be read yet
        if (!exited_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = endedNow = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return readSomething || !exited_ || endedNow;
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string out_, err_;
};

// A fresh empty folder, removed with its contents at the end of the test.
// The whole content of the file at `path`, bytes as they are; empty if it
// cannot be read.
inline std::string contentOf(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/padlink-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The argument list that runs `argv` as the unprivileged user nobody (group
// nogroup, no supplementary groups).
inline std::vector<std::string> asNobody(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return argv;
}

// A copy of a program that the user nobody can run. A build folder may lie
// where nobody cannot enter (a clone in root's home or in a `mktemp -d`
// folder, both mode 0700), so the program and the libraries it loads from
// outside the system's folders (the kit's own, found through its run path)
// are copied into a fresh folder anyone may read. The copy runs as nobody,
// finds those libraries there and has that folder as its working folder.
class CopyForNobody {
public:
    explicit CopyForNobody(const std::string& program)
    {
        namespace fs = std::filesystem;
        fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        program_ = folder_.file(fs::path(program).filename());
        fs::copy_file(program, program_);
        for (const std::string& library : librariesOutsideTheSystem(program))
            fs::copy_file(library, folder_.file(fs::path(library).filename()));
    }

    const std::string& program() const { return program_; }

    // Starts the copy as nobody with `args`; standard input is /dev/null
    // unless `stdinFromTest`.
    std::unique_ptr<Process> run(const std::vector<std::string>& args, bool stdinFromTest = false) const
    {
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(asNobody(argv), Process::Options{{"LD_LIBRARY_PATH=" + folder_.path()},
                                                                          folder_.path(), stdinFromTest});
    }

private:
    // What the dynamic linker loads for `program` (as ldd lists it) from
    // anywhere but /usr and /lib*, whose folders every user may enter.
    static std::vector<std::string> librariesOutsideTheSystem(const std::string& program)
    {
        Process ldd({"/usr/bin/ldd", program}, {{}, "", false});
        if (ldd.wait() != 0)
            throw std::runtime_error("ldd " + program + " failed: " + ldd.errors());
        std::vector<std::string> libraries;
        std::istringstream lines(ldd.output());
        for (std::string line; std::getline(lines, line);) {
            const size_t arrow = line.find(" => /");
            if (arrow == std::string::npos)
                continue;
            const std::string path = line.substr(arrow + 4, line.find(" (", arrow) - arrow - 4);
            if (path.rfind("/usr/", 0) != 0 && path.rfind("/lib", 0) != 0)
                libraries.push_back(path);
        }
        return libraries;
    }

    TempDir folder_;
    std::string program_;
};

inline int countOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

} // namespace testsupport
