// SPDX-License-Identifier: MIT
#pragma once
// Test support: another program holding a file on a mount whose server stops
// answering when the test says so (the stallingMount program, see
// stallingMount.cpp), and a symbolic link on that mount whose every look is
// slow. The program needs the right to mount FUSE; without it, `available`
// is false and `why` says why.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

class StallingMount {
public:
    /// `linkTarget`: where the mount's `device` link points (none if empty);
    /// `slowMs`: how late every look at that link is answered.
    explicit StallingMount(const std::string& linkTarget = "", int slowMs = 0)
    {
        std::vector<std::string> argv{STALLING_MOUNT};
        if (!linkTarget.empty())
            argv.insert(argv.end(), {"--link", linkTarget});
        if (slowMs > 0)
            argv.insert(argv.end(), {"--slow", std::to_string(slowMs)});
        program_ = std::make_unique<Process>(argv, Process::Options{});
        program_->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; });
        std::istringstream line(program_->output());
        std::string word;
        line >> word;
        if (word != "ready") {
            why_ = program_->output() + program_->errors();
            return;
        }
        line >> pid_ >> folder_;
    }
    ~StallingMount()
    {
        if (available())
            go();
    }
    StallingMount(const StallingMount&) = delete;
    StallingMount& operator=(const StallingMount&) = delete;

    bool available() const { return pid_ > 0; }
    const std::string& why() const { return why_; }
    /// The program, which holds the file `held` on the mount open.
    pid_t pid() const { return pid_; }
    /// A name on the mount as this process reaches it (through the
    /// program's root, in the program's own mount namespace).
    std::string path(const std::string& name) const
    {
        return "/proc/" + std::to_string(pid_) + "/root" + folder_ + "/" + name;
    }

    /// From now on a stat of the held file waits until go().
    void stall() { program_->write("stall\n"); }
    void go() { program_->write("go\n"); }

    /// How often the held file's attributes were asked for so far.
    long statsOfHeldFile()
    {
        const size_t before = program_->output().size();
        program_->write("count\n");
        program_->waitForOutput([before](const std::string& out) {
            return out.find('\n', out.find("getattr ", before)) != std::string::npos &&
                   out.find("getattr ", before) != std::string::npos;
        });
        const size_t at = program_->output().find("getattr ", before);
        return at == std::string::npos ? -1 : std::stol(program_->output().substr(at + 8));
    }

    /// Ends the program: a caller still waiting on the mount gets an error.
    void end() { program_.reset(); pid_ = -1; }

private:
    std::unique_ptr<Process> program_;
    pid_t pid_ = -1;
    std::string folder_, why_;
};

} // namespace testsupport
