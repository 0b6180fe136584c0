#pragma once
// Test support: captures what this process writes to standard output (file
// descriptor 1), byte for byte, whether through stdio, iostreams or write(2).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace testsupport {

class StdoutCapture {
public:
    StdoutCapture()
    {
        flushAll();
        file_ = std::tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture()
    {
        const std::string captured = text();
        restore();
        std::fclose(file_);
        // gtest reports failures on standard output: show them, and what was
        // captured around them, once the capture is over.
        if (::testing::Test::HasFailure())
            std::cout << captured << std::flush;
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
        std::fflush(stdout);
    }
    void restore()
    {
        if (saved_ < 0)
            return;
        flushAll();
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace testsupport
