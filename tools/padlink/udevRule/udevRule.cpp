// SPDX-License-Identifier: MIT
// padlink udev-rule DEVICE --name NAME [--install]: a udev rule for the USB
// adapter behind DEVICE that gives it the stable name /dev/padlink/NAME,
// lets the logged-in user open it, keeps ModemManager away and, on an FTDI
// adapter, lowers the latency timer as the adapter is plugged in.
// --list shows the rules installed, --remove NAME takes one away again
// (installedRules reads them back).
//
// The adapter's serial number comes from the device and may hold anything:
// it enters the rule only when every character is one that cannot end the
// quoted string, add a key, or act as a pattern; otherwise the rule matches
// the adapter by its place on the bus, and says so.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "common/commands.h"
#include "common/console.h"
#include "udevRule/installedRules.h"
#include "common/portAccess.h"
#include "common/printable.h"
#include "stopSignals.h"
#include "common/ttyDevice.h"

extern char** environ;

namespace fs = std::filesystem;

namespace padlinktool {
namespace {

bool matchesWhole(const std::string& text, const char* pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

// Why a device string cannot stand in a quoted udev match; empty when it can.
// Letters, digits and a few marks are kept; everything else (quotes, commas,
// backslashes, glob characters * ? [ ] |, the substitution marks $ and %,
// control characters, bytes outside ASCII) is refused rather than escaped:
// udev's escaping rules differ between versions, and a pattern cannot be
// quoted in all of them.
std::string unsafeInRule(const std::string& text)
{
    if (text.size() > 126)
        return "it is longer than a USB string can be";
    if (text.front() == ' ' || text.back() == ' ')
        return "it starts or ends with a space, which udev trims";
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
            continue;
        if (std::strchr(" ._-:+/=@#~", c) != nullptr && c != '\0')
            continue;
        return "it holds " + (c == '"' ? std::string("a quote") : "'" + printable(std::string(1, c)) + "'");
    }
    return "";
}

struct RulePlan {
    std::string match;       ///< the keys that pick the adapter
    std::vector<std::string> notes; ///< what the user should know about the match
};

// The keys that pick this adapter: vendor, product and serial number, or its
// USB port when the serial number is missing or cannot be matched safely. When
// another adapter here reports the same serial number (clones often do), the
// USB port is matched as well: the serial number alone would pick both.
bool planMatch(const TtyDevice& tty, const fs::path& root, RulePlan& plan, std::string& error)
{
    const UsbAdapter& usb = *tty.usb;
    if (!matchesWhole(usb.vendor, "[0-9a-f]{4}") || !matchesWhole(usb.product, "[0-9a-f]{4}")) {
        error = tty.path + " reports a USB id that is not two 4-digit hex numbers ('" + printable(usb.vendor) + ":" +
                printable(usb.product) + "'); no rule was written";
        return false;
    }
    plan.match = "ATTRS{idVendor}==\"" + usb.vendor + "\", ATTRS{idProduct}==\"" + usb.product + "\"";
    const std::string unsafe = usb.serial.empty() ? "" : unsafeInRule(usb.serial);
    const bool serialMatched = !usb.serial.empty() && unsafe.empty();
    std::vector<std::string> twins;
    if (serialMatched) {
        plan.match += ", ATTRS{serial}==\"" + usb.serial + "\"";
        twins = usbTwinsOf(usb, root);
        if (twins.empty())
            return true;
    }
    if (!matchesWhole(usb.busPosition, "[0-9]+-[0-9]+(\\.[0-9]+)*")) {
        error = "the USB port of " + tty.path + " ('" + printable(usb.busPosition) +
                "') is not one a rule can match; no rule was written";
        return false;
    }
    plan.match = "KERNELS==\"" + usb.busPosition + "\", " + plan.match;
    if (serialMatched)
        plan.notes.push_back("the serial number \"" + usb.serial + "\" is also reported by the " + usb.vendor + ":" +
                             usb.product + (twins.size() == 1 ? " adapter on USB port " : " adapters on USB ports ") +
                             printable(joined(twins)) +
                             "; the rule matches this one by its USB port " + usb.busPosition +
                             " as well, so it holds for this adapter only while it is plugged in there");
    else
        plan.notes.push_back(
            (usb.serial.empty() ? "the adapter has no serial number"
                                : "the adapter's serial number \"" + printable(usb.serial) +
                                      "\" is left out of the rule: " + unsafe) +
            "; the rule matches it by its USB port " + usb.busPosition + " instead, so it holds for any " +
            usb.vendor + ":" + usb.product + " adapter plugged in there, and for this one only there");
    return true;
}

std::string ruleText(const TtyDevice& tty, const RulePlan& plan, const std::string& name)
{
    const UsbAdapter& usb = *tty.usb;
    const std::string label = "padlink_" + name, end = "padlink_" + name + "_end";
    std::string text;
    text += "# /dev/padlink/" + name + ": " + (usb.productName.empty() ? "" : printable(usb.productName) + ", ") + "USB " +
            usb.vendor + ":" + usb.product +
            (usb.serial.empty() ? ", no serial number" : ", serial number " + printable(usb.serial)) + ".\n";
    text += "# Written by padlink udev-rule: the user logged in at the seat may open it\n"
            "# (uaccess), group dialout keeps access, and ModemManager leaves it alone.\n";
    text += "ACTION==\"remove\", GOTO=\"" + end + "\"\n";
    text += "SUBSYSTEM==\"tty\", " + plan.match + ", GOTO=\"" + label + "\"\n";
    text += "GOTO=\"" + end + "\"\n";
    text += "LABEL=\"" + label + "\"\n";
    if (matchesWhole(usb.interfaceNumber, "[0-9a-f]{2}")) {
        text += "# Only the port on interface " + usb.interfaceNumber + ", for adapters with several.\n";
        text += "IMPORT{builtin}=\"usb_id\"\n";
        text += "ENV{ID_USB_INTERFACE_NUM}!=\"" + usb.interfaceNumber + "\", GOTO=\"" + end + "\"\n";
    }
    text += "SYMLINK+=\"padlink/" + name + "\", TAG+=\"uaccess\", GROUP=\"dialout\", MODE=\"0660\"\n";
    text += "ENV{ID_MM_DEVICE_IGNORE}=\"1\", ENV{ID_MM_PORT_IGNORE}=\"1\"\n";
    if (tty.driver == "ftdi_sio") {
        text += "# The adapter holds received bytes up to 16 ms unless told otherwise.\n";
        text += "ACTION==\"add\", ATTR{device/latency_timer}=\"1\"\n";
    }
    text += "LABEL=\"" + end + "\"\n";
    return text;
}

// The tty behind DEVICE, when it is a USB serial or ACM device.
bool findAdapter(const UdevRuleOptions& options, TtyDevice& tty, std::string& error)
{
    const std::string name = ttyNameOf(options.device, options.root);
    std::error_code missing;
    if (!matchesWhole(name, "[A-Za-z0-9._-]+") || name == "." || name == ".." ||
        !fs::exists(fs::path(options.root) / "sys/class/tty" / name, missing)) {
        error = "'" + printable(options.device) + "' is not a serial device here (padlink ports lists them)";
        return false;
    }
    tty = readTtyDevice(name, options.root);
    if (!tty.usbSerial) {
        error = tty.path + " is not a USB serial or ACM device (driver: " +
                (tty.driver.empty() ? std::string("none") : printable(tty.driver)) +
                "); the rule matches USB adapters by their USB identity";
        return false;
    }
    return true;
}

bool validName(const std::string& name)
{
    return name.size() <= 64 && matchesWhole(name, "[A-Za-z0-9._-]+") && name != "." && name != "..";
}

// Runs `argv` (argv[0] an absolute path, no shell); empty when it ended with
// status 0, otherwise how it failed. The program starts without padlink's
// blocked stop signals.
std::string runFailure(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const padlinkkit::SpawnWithoutBlockedSignals unblocked;
    if (posix_spawn(&pid, args[0], nullptr, unblocked.attributes(), args.data(), environ) != 0)
        return "failed (status 127)";
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) // SIGCHLD ignored by whoever started padlink, for one
        return std::string("was started, but whether it succeeded is unknown (waitpid: ") + std::strerror(errno) + ")";
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result == 0 ? "" : "failed (status " + std::to_string(result) + ")";
}

std::string udevadmPath(const fs::path& root)
{
    for (const char* folder : {"usr/bin", "bin", "usr/sbin", "sbin"}) {
        const fs::path candidate = root / folder / "udevadm";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Why another user could change `path` (or what it leads to) under root's
// hands; empty when it is root's, no symbolic link, and writable by root
// alone, or missing (root makes it). Above the tree a shared folder with the
// sticky bit (/tmp) is safe too: there nobody may rename or remove another
// user's entries.
std::string unsafeForRoot(const fs::path& path, bool aboveTree)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "" : path.string() + " cannot be examined (" + std::strerror(errno) + ")";
    if (S_ISLNK(info.st_mode))
        return path.string() + " is a symbolic link";
    if (info.st_uid != 0)
        return path.string() + " belongs to " + printable(userName(info.st_uid));
    const bool shared = aboveTree && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared)
        return path.string() + " may be written by " + ((info.st_mode & S_IWOTH) != 0 ? "anyone" : "its group");
    return "";
}

// A tree other than / that root writes to and runs a program from must be
// root's alone: otherwise whoever owns a part of it chooses what root runs
// (its udevadm) or where the rule goes. Checks every folder from / down to
// the tree (`root`, without links), and from there to the rules folder and
// to `udevadm`; empty when all are safe.
std::string unsafeTree(const fs::path& root, const fs::path& udevadm)
{
    fs::path path = "/";
    for (const fs::path& part : root.relative_path()) {
        if (std::string problem = unsafeForRoot(path, true); !problem.empty())
            return problem;
        path /= part;
    }
    if (std::string problem = unsafeForRoot(root, false); !problem.empty())
        return problem;
    // udevadm is empty when there is none to run.
    for (const fs::path& below : {fs::path("etc/udev/rules.d"), udevadm.lexically_relative(root)}) {
        path = root;
        for (const fs::path& part : below) {
            path /= part;
            if (std::string problem = unsafeForRoot(path, false); !problem.empty())
                return problem;
        }
    }
    return "";
}

// Makes the missing folders of `folder`, each writable by root alone.
bool makeFolders(const fs::path& folder, std::string& error)
{
    fs::path path = folder.root_path();
    for (const fs::path& part : folder.relative_path()) {
        path /= part;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot make " + path.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Writes the file whole or not at all: a half-written rule never takes effect.
bool writeRuleFile(const fs::path& file, const std::string& text, std::string& error)
{
    std::error_code ignored;
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".new");
    fs::remove(temporary, ignored);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    const int writeError = errno;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), file.c_str()) == 0)
        return true;
    error = "cannot write " + file.string() + ": " + std::strerror(ok ? errno : writeError) + "; nothing was changed";
    fs::remove(temporary, ignored);
    return false;
}

// The tree to write below, checked: a tree other than / must be root's
// alone. Also finds its udevadm (empty when there is none). Prints why not
// and returns false when it cannot be used.
bool usableRoot(const std::string& rootOption, fs::path& root, std::string& udevadm)
{
    std::error_code error;
    root = fs::canonical(rootOption, error);
    if (error) {
        printError("cannot use --root %s: %s; nothing was changed", printable(rootOption).c_str(),
                   error.message().c_str());
        return false;
    }
    udevadm = udevadmPath(root);
    if (root != "/") {
        const std::string unsafe = unsafeTree(root, udevadm);
        if (!unsafe.empty()) {
            printError("writing below --root %s as root, and running its udevadm, needs a tree that is root's "
                       "alone, but %s; nothing was changed",
                       printable(root.string()).c_str(), printable(unsafe).c_str());
            return false;
        }
    }
    return true;
}

// " --root DIR" for the commands padlink suggests, when the tree is not /:
// the same command must work on the same tree.
std::string rootArgument(const std::string& root)
{
    return root == "/" ? "" : " --root " + printable(root);
}

// udevadm as "ran ..." names it: by its name when it is the system's, by its
// path when a --root tree brought its own.
std::string udevadmShown(const std::string& udevadm)
{
    const std::string folder = fs::path(udevadm).parent_path().string();
    for (const char* system : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        if (folder == system)
            return "udevadm";
    return printable(udevadm);
}

// Runs the udevadm `steps` in turn, saying each; 0, or 1 when one failed
// (`after` says what then).
int runUdevadm(Console& console, const std::string& udevadm, const std::vector<std::vector<std::string>>& steps,
               const std::string& after)
{
    for (const auto& step : steps) {
        std::string shownStep = udevadmShown(udevadm);
        for (size_t i = 1; i < step.size(); ++i)
            shownStep += " " + step[i];
        const std::string failed = runFailure(step);
        if (!failed.empty()) {
            printError("%s %s; %s", shownStep.c_str(), failed.c_str(), after.c_str());
            return 1;
        }
        console.print("ran %s\n", shownStep.c_str());
    }
    return 0;
}

// Makes udev take up the rules as they are now: reloads them and replays the
// adding of the ports `ttys`, so that their names under /dev/padlink follow.
// udev can handle the replayed adding before it has taken up the reloaded
// rules (seen with systemd 257 on a busy machine, twice in a row): while
// `followed` says the names did not follow, the adding is replayed again
// after a growing pause, about 4 s in all. Returns 0, or 1 when udevadm is
// missing or failed (`after` says what then).
int applyRules(Console& console, const std::string& udevadm, const std::vector<std::string>& ttys,
               const std::string& after, const std::function<bool()>& followed)
{
    constexpr int kReplayPausesMs[] = {250, 500, 1000, 2000};
    if (udevadm.empty()) {
        printError("udevadm not found; %s", after.c_str());
        return 1;
    }
    std::vector<std::vector<std::string>> replay;
    for (const std::string& tty : ttys)
        replay.push_back({udevadm, "trigger", "--action=add", "--subsystem-match=tty", "--sysname-match=" + tty});
    replay.push_back({udevadm, "settle", "--timeout=10"});
    std::vector<std::vector<std::string>> steps = {{udevadm, "control", "--reload"}};
    steps.insert(steps.end(), replay.begin(), replay.end());
    int status = runUdevadm(console, udevadm, steps, after);
    for (const int pauseMs : kReplayPausesMs) {
        if (status != 0 || ttys.empty() || followed())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        status = runUdevadm(console, udevadm, replay, after);
    }
    return status;
}

// The other rules that already pick this adapter: with two, it gets both names.
void warnOfOtherRules(const UdevRuleOptions& options, const TtyDevice& tty)
{
    for (const InstalledRule& rule : installedRules(options.root)) {
        if (rule.name == options.name || !ruleMatches(rule, tty))
            continue;
        printError("warning: %s already gives this adapter the name /dev/padlink/%s; with this rule it has both "
                   "names (sudo padlink udev-rule --remove %s%s takes that one away)",
                   printable(rule.file.string()).c_str(), printable(rule.name).c_str(), printable(rule.name).c_str(),
                   rootArgument(options.root).c_str());
    }
}

int install(Console& console, const UdevRuleOptions& options, const TtyDevice& tty, const std::string& text)
{
    fs::path root;
    std::string udevadm;
    if (!usableRoot(options.root, root, udevadm))
        return 2;
    const fs::path file = ruleFileOf(root, options.name);
    std::error_code error;
    const bool replacing = fs::exists(file, error);
    std::string failure;
    if (!makeFolders(file.parent_path(), failure) || !writeRuleFile(file, text, failure)) {
        printError("%s", printable(failure).c_str());
        return 2;
    }
    // Under --root, the path the file really has.
    console.print("%s %s\n", replacing ? "replaced" : "wrote", printable(file.string()).c_str());
    const fs::path name = root / "dev/padlink" / options.name;
    const int applied = applyRules(console, udevadm, {tty.name},
                                   "the rule is in place and takes effect when the adapter is plugged in again",
                                   [&] { return fs::exists(name, error); });
    if (applied != 0)
        return applied;
    if (fs::exists(name, error))
        console.print("/dev/padlink/%s now leads to %s; pass that name to setSerialName\n", options.name.c_str(),
                      tty.path.c_str());
    else
        console.print("/dev/padlink/%s is not there yet; udevadm test /sys/class/tty/%s shows what udev does\n",
                      options.name.c_str(), tty.name.c_str());
    return 0;
}

// --remove NAME: deletes the rule and replays the adding of the ports it
// picked, so that udev takes their /dev/padlink name away.
int remove(Console& console, const UdevRuleOptions& options)
{
    fs::path root;
    std::string udevadm;
    if (!usableRoot(options.root, root, udevadm))
        return 2;
    // Every file that gives the name: a copy under another priority names
    // the adapter as well.
    std::vector<InstalledRule> named = installedRules(root);
    named.erase(std::remove_if(named.begin(), named.end(),
                               [&](const InstalledRule& each) { return each.name != options.remove; }),
                named.end());
    if (named.empty()) {
        printError("there is no padlink rule named %s in %s (padlink udev-rule --list shows them); nothing was "
                   "changed",
                   options.remove.c_str(), printable((root / "etc/udev/rules.d").string()).c_str());
        return 2;
    }
    std::vector<std::string> ttys;
    for (const InstalledRule& rule : named)
        for (const TtyDevice& tty : portsMatching(rule, root))
            if (std::find(ttys.begin(), ttys.end(), tty.name) == ttys.end())
                ttys.push_back(tty.name);
    size_t removed = 0;
    for (const InstalledRule& rule : named) {
        if (::unlink(rule.file.c_str()) != 0) {
            printError("cannot remove %s: %s%s", printable(rule.file.string()).c_str(), std::strerror(errno),
                       removed == 0 ? "; nothing was changed" : "");
            if (removed == 0)
                return 2;
            continue;
        }
        ++removed;
        console.print("removed %s\n", printable(rule.file.string()).c_str());
    }
    if (ttys.empty())
        console.print("no adapter it picks is plugged in\n");
    const fs::path name = root / "dev/padlink" / options.remove;
    std::error_code error;
    const int applied =
        applyRules(console, udevadm, ttys, "/dev/padlink/" + options.remove + " goes once the adapter is unplugged",
                   [&] { return !fs::exists(name, error); });
    if (applied == 0 && fs::exists(name, error))
        console.print("/dev/padlink/%s is still there; it goes once the adapter is unplugged\n",
                      options.remove.c_str());
    return removed < named.size() ? std::max(applied, 1) : applied;
}

// --list: every padlink rule, what it picks, and the ports it picks now.
int list(Console& console, const UdevRuleOptions& options)
{
    const std::vector<InstalledRule> rules = installedRules(options.root);
    if (rules.empty()) {
        console.print("no padlink rules in %s\n",
                      printable((fs::path(options.root) / "etc/udev/rules.d").lexically_normal().string()).c_str());
        return 0;
    }
    for (const InstalledRule& rule : rules) {
        std::string now;
        for (const TtyDevice& tty : portsMatching(rule, options.root))
            now += (now.empty() ? "" : ", ") + tty.path;
        console.print("/dev/padlink/%s\n  rule:    %s\n  matches: %s\n  now:     %s\n", printable(rule.name).c_str(),
                      printable(rule.file.lexically_normal().string()).c_str(), describeMatch(rule).c_str(),
                      now.empty() ? "no such adapter plugged in" : now.c_str());
    }
    return 0;
}

} // namespace

int runUdevRule(const UdevRuleOptions& options)
{
    if (options.list) {
        Console console;
        return list(console, options);
    }
    const std::string& name = options.remove.empty() ? options.name : options.remove;
    if (options.remove.empty() && (options.device.empty() || options.name.empty())) {
        printError("%s is required (or --list, or --remove NAME); run 'padlink udev-rule --help'",
                   options.device.empty() ? "DEVICE" : "--name");
        return 2;
    }
    if (!validName(name)) {
        printError("%s '%s' may hold only letters, digits, '.', '_' and '-' (at most 64, not '.' or '..'); "
                   "see padlink udev-rule --help",
                   options.remove.empty() ? "--name" : "--remove", printable(name).c_str());
        return 2;
    }
    if (!options.remove.empty()) {
        if (geteuid() != 0) {
            printError("--remove deletes a file in /etc/udev/rules.d and reloads udev, which needs root: "
                       "sudo padlink udev-rule --remove %s%s",
                       name.c_str(), rootArgument(options.root).c_str());
            return 2;
        }
        Console console;
        return remove(console, options);
    }
    TtyDevice tty;
    RulePlan plan;
    std::string error;
    if (!findAdapter(options, tty, error) || !planMatch(tty, options.root, plan, error)) {
        printError("%s", error.c_str());
        return 2;
    }
    if (options.install && geteuid() != 0) {
        printError("--install writes to /etc/udev/rules.d and reloads udev, which needs root: "
                   "sudo padlink udev-rule %s --name %s --install%s",
                   printable(options.device).c_str(), options.name.c_str(), rootArgument(options.root).c_str());
        return 2;
    }
    for (const std::string& note : plan.notes)
        printError("note: %s", note.c_str());
    warnOfOtherRules(options, tty);
    const std::string text = ruleText(tty, plan, options.name);
    Console console;
    if (!options.install) {
        console.print("%s", text.c_str());
        return 0;
    }
    return install(console, options, tty, text);
}

} // namespace padlinktool
