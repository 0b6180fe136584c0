// SPDX-License-Identifier: MIT
#pragma once
// Test support: captures what this process writes to standard output (file
// descriptor 1) or standard error (2), byte for byte, whether through stdio,
// iostreams or write(2).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace testsupport {

class StdoutCapture {
public:
    explicit StdoutCapture(int target = 1) : target_(target)
    {
        flushAll();
        file_ = std::tmpfile();
        saved_ = dup(target_);
        dup2(fileno(file_), target_);
    }
    ~StdoutCapture()
    {
        const std::string captured = text();
        restore();
        std::fclose(file_);
        // gtest reports failures on standard output: show them, and what was
        // captured around them, once the capture is over.
        if (::testing::Test::HasFailure())
            (target_ == 1 ? std::cout : std::cerr) << captured << std::flush;
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What was written so far (the capture goes on).
    std::string text()
    {
        flushAll();
        std::string out;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fileno(file_), chunk, sizeof chunk, at);
            if (n <= 0)
                break;
            out.append(chunk, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    static void flushAll()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }
    void restore()
    {
        if (saved_ < 0)
            return;
        flushAll();
        dup2(saved_, target_);
        close(saved_);
        saved_ = -1;
    }

    int target_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

class StderrCapture : public StdoutCapture {
public:
    StderrCapture() : StdoutCapture(2) {}
};

} // namespace testsupport
