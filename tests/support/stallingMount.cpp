// SPDX-License-Identifier: MIT
// Test support: a file system whose server stops answering, as a network or
// FUSE mount does when its server hangs, served by this program itself
// through the kernel's FUSE device (no FUSE library: a dozen requests).
//
//   stallingMount [--slow MS] [--link TARGET]
//
// In a mount namespace of its own it mounts a folder holding the regular file
// `held` and, with --link, the symbolic link `device` to TARGET. It keeps
// `held` open (so this process is a program that holds a file on the mount)
// and prints "ready PID FOLDER": other processes reach the folder as
// /proc/PID/root/FOLDER. Commands on standard input:
//   stall  from now on a stat of `held` gets no answer (the caller waits);
//   go     answers the stalled ones, and answers again from now on;
//   count  prints "getattr N": the stats of `held` asked so far.
// --slow MS answers every request about `device` MS milliseconds late.
// At the end of its input it answers all, unmounts and ends. Killed, it ends
// too: it refuses flushes (so closing the held file asks nothing), and the
// close of its FUSE descriptor cuts the mount off, so a stalled caller gets
// an error instead of waiting for ever.
// Without the right to mount FUSE it prints "unavailable: REASON" and exits 77.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kHeld = 2;
constexpr uint64_t kDevice = 3;

struct Options {
    int slowMs = 0;
    std::string linkTarget;
};

class Server {
public:
    Server(int fuse, Options options) : fuse_(fuse), options_(std::move(options)) {}

    void serve()
    {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t length = read(fuse_, buffer.data(), buffer.size());
            if (length < 0 && (errno == EINTR || errno == ENOENT))
                continue; // ENOENT: a request the caller gave up on
            if (length < static_cast<ssize_t>(sizeof(fuse_in_header)))
                return; // unmounted (ENODEV) or cut off
            handle(*reinterpret_cast<const fuse_in_header*>(buffer.data()),
                   buffer.data() + sizeof(fuse_in_header));
        }
    }

    void stall()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalling_ = true;
    }

    void go()
    {
        std::vector<uint64_t> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stalling_ = false;
            waiting.swap(stalled_);
        }
        for (const uint64_t unique : waiting)
            replyAttributes(unique, kHeld);
    }

    long getattrCount() const { return getattrs_.load(); }

private:
    void handle(const fuse_in_header& in, const char* argument)
    {
        if (in.nodeid == kDevice && options_.slowMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.slowMs));
        switch (in.opcode) {
        case FUSE_INIT:
            return init(in, *reinterpret_cast<const fuse_init_in*>(argument));
        case FUSE_LOOKUP:
            return lookup(in, argument);
        case FUSE_GETATTR:
            return getattr(in);
        case FUSE_READLINK:
            return reply(in.unique, 0, options_.linkTarget.data(), options_.linkTarget.size());
        case FUSE_OPEN: {
            fuse_open_out open{};
            return reply(in.unique, 0, &open, sizeof open);
        }
        case FUSE_FLUSH:
            // Never again: a flush asked of this program while it is killed,
            // before its FUSE descriptor is closed, would wait for ever.
            return reply(in.unique, -ENOSYS, nullptr, 0);
        case FUSE_RELEASE:
        case FUSE_DESTROY:
            return reply(in.unique, 0, nullptr, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return; // these get no answer
        default:
            return reply(in.unique, -ENOSYS, nullptr, 0);
        }
    }

    void init(const fuse_in_header& in, const fuse_init_in& asked)
    {
        fuse_init_out init{};
        init.major = FUSE_KERNEL_VERSION;
        init.minor = asked.minor < FUSE_KERNEL_MINOR_VERSION ? asked.minor : FUSE_KERNEL_MINOR_VERSION;
        init.max_readahead = asked.max_readahead;
        init.max_background = 16;
        init.congestion_threshold = 12;
        init.max_write = 4096;
        // The oldest form of the answer: every kernel takes it.
        reply(in.unique, 0, &init, FUSE_COMPAT_22_INIT_OUT_SIZE);
    }

    void lookup(const fuse_in_header& in, const char* name)
    {
        uint64_t node = 0;
        if (in.nodeid == FUSE_ROOT_ID && std::strcmp(name, "held") == 0)
            node = kHeld;
        else if (in.nodeid == FUSE_ROOT_ID && std::strcmp(name, "device") == 0 && !options_.linkTarget.empty())
            node = kDevice;
        if (node == 0)
            return reply(in.unique, -ENOENT, nullptr, 0);
        if (node == kDevice && options_.slowMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.slowMs));
        fuse_entry_out entry{};
        entry.nodeid = node;
        entry.generation = 1;
        entry.attr = attributes(node); // valid for no time: every stat asks again
        reply(in.unique, 0, &entry, sizeof entry);
    }

    void getattr(const fuse_in_header& in)
    {
        if (in.nodeid == kHeld) {
            ++getattrs_;
            std::lock_guard<std::mutex> lock(mutex_);
            if (stalling_) {
                stalled_.push_back(in.unique);
                return;
            }
        }
        replyAttributes(in.unique, in.nodeid);
    }

    void replyAttributes(uint64_t unique, uint64_t node)
    {
        fuse_attr_out out{};
        out.attr = attributes(node);
        reply(unique, 0, &out, sizeof out);
    }

    fuse_attr attributes(uint64_t node) const
    {
        fuse_attr attr{};
        attr.ino = node;
        attr.nlink = 1;
        if (node == FUSE_ROOT_ID) {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else if (node == kDevice) {
            attr.mode = S_IFLNK | 0777;
            attr.size = options_.linkTarget.size();
        } else {
            attr.mode = S_IFREG | 0644;
        }
        return attr;
    }

    void reply(uint64_t unique, int error, const void* data, size_t size)
    {
        fuse_out_header header{};
        header.len = static_cast<uint32_t>(sizeof header + (error == 0 ? size : 0));
        header.error = error;
        header.unique = unique;
        iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), error == 0 ? size : 0}};
        (void)!writev(fuse_, parts, parts[1].iov_len > 0 ? 2 : 1);
    }

    int fuse_;
    Options options_;
    std::mutex mutex_;
    bool stalling_ = false;
    std::vector<uint64_t> stalled_;
    std::atomic<long> getattrs_{0};
};

int unavailable(const char* what)
{
    std::printf("unavailable: %s: %s\n", what, std::strerror(errno));
    return 77;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--slow") == 0)
            options.slowMs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--link") == 0)
            options.linkTarget = argv[i + 1];
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A namespace of its own: the mount never shows in the machine's, and
    // goes when this program does. ("/" is no mount point in a chroot, whose
    // runner keeps its mounts private already.)
    if (unshare(CLONE_NEWNS) != 0)
        return unavailable("unshare");
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    char folder[] = "/tmp/stallingMount-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return unavailable("mkdtemp");
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        rmdir(folder);
        return unavailable("/dev/fuse");
    }
    const std::string mountOptions = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("stallingMount", folder, "fuse", MS_NOSUID | MS_NODEV, mountOptions.c_str()) != 0) {
        rmdir(folder);
        return unavailable("mount");
    }
    Server server(fuse, options);
    std::thread serving([&server] { server.serve(); });
    const int held = open((std::string(folder) + "/held").c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0)
        return unavailable("open held");
    close(open((std::string(folder) + "/held").c_str(), O_RDONLY | O_CLOEXEC)); // the first flush, refused

    std::printf("ready %d %s\n", static_cast<int>(getpid()), folder);
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "stall")
            server.stall();
        else if (command == "go")
            server.go();
        else if (command == "count")
            std::printf("getattr %ld\n", server.getattrCount());
    }
    server.go();
    close(held);
    umount2(folder, MNT_DETACH);
    rmdir(folder);
    serving.detach(); // the program's end closes the FUSE descriptor under it
    return 0;
}
