// SPDX-License-Identifier: MIT
// A daemon that forks workers while its link is busy, as hosts do:
//
//   forkingHost DEVICE FORKS
//
// Starts the link on DEVICE (the test's peer keeps sending), then forks
// FORKS workers one after the other; each ends at once, alternately by
// exit() and by returning from main, so the library's exit-time work runs in
// it. A worker that has not ended after a generous wait is killed and
// counted as hung. One more worker tries the link itself: startPadLink and
// sendData. Then the host shows that its own link still runs (it waits for
// more bytes and sends "alive"), prints its tallies, and runs until SIGTERM.
#include <padLink/padLinkDriver.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "stopSignals.h"

namespace {

std::atomic<long> received{0};

bool waitForMoreBytes()
{
    const long before = received.load();
    for (int i = 0; i < 60000; ++i) {
        if (received.load() > before)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The worker's exit status, or -1 when it had to be killed.
int reap(pid_t worker)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(worker, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(worker, SIGKILL);
            waitpid(worker, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int readerThreads()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks)) {
        char comm[32] = {};
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        if (FILE* file = entry->d_name[0] != '.' ? std::fopen(path.c_str(), "r") : nullptr) {
            count += std::fgets(comm, sizeof comm, file) != nullptr && std::strcmp(comm, "padLink-reader\n") == 0;
            std::fclose(file);
        }
    }
    closedir(tasks);
    return count;
}

// The worker that tries the link: 0 when its start ran no reader and its
// send was refused (ENODEV) instead of going out on the parent's port.
int tryTheLink()
{
    startPadLink();
    if (readerThreads() != 0)
        return 1;
    return sendData("child", 5) == -1 && errno == ENODEV ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int forks = std::atoi(argv[2]);
    padlinkkit::StopSignals stopSignals; // before the link's reader thread starts
    setSerialName(argv[1]);
    registerRecDataCallback([](const char*, int length) { received += length; });
    startPadLink();
    if (!waitForMoreBytes())
        return 3;

    int hung = 0, failed = 0;
    for (int i = 0; i < forks; ++i) {
        std::fflush(stdout); // a worker's exit would write the buffer out again
        const pid_t worker = fork();
        if (worker < 0)
            return 4;
        if (worker == 0) {
            if (i % 2 == 0)
                std::exit(0);
            return 0;
        }
        const int status = reap(worker);
        hung += status == -1;
        failed += status > 0;
    }
    std::fflush(stdout);
    const pid_t tryer = fork();
    if (tryer == 0)
        return tryTheLink();
    const int tried = reap(tryer);

    const bool linkRuns = waitForMoreBytes() && sendData("alive", 5) == 5;
    std::printf("forked %d, hung %d, failed %d; the worker's own start: %d; link runs: %s\n", forks, hung, failed,
                tried, linkRuns ? "yes" : "no");
    std::fflush(stdout);
    stopSignals.arrived(-1);
    return 0;
}
