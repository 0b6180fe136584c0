// SPDX-License-Identifier: MIT
// padlink ports and padlink udev-rule run as a user runs them, against a
// system tree of the test's own (--root): the listing and its stable names,
// the probe, the services that take ports away (with stand-in processes of
// their names), device strings that try to escape, and the udev rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "padLink/serialPort.h"
#include "common/portAccess.h"
#include "rawPty.h"
#include "support/padlinkTool.h"
#include "support/privateMounts.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/standIn.h"
#include "support/twinPty.h"

using testsupport::padlink;
using testsupport::Process;

namespace fs = std::filesystem;

namespace {

// padlink run as the unprivileged user nobody, from a copy that user can
// reach wherever the build folder lies.
std::unique_ptr<Process> padlinkAsNobody(const std::vector<std::string>& args)
{
    // Being a function-local static, the copy is made on the first call and shared by every later
    // one. A run in which all the tests that need it skip never makes it.
    static const testsupport::CopyForNobody padlinkCopy(PADLINK_TOOL);
    return padlinkCopy.run(args);
}

// A file that is missing or cannot be read gives an empty string, not an error. A comparison with
// the expected text then fails and prints both sides, so callers need no separate check that the
// file exists.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What sysfs holds of a USB adapter and its one port.
struct Adapter {
    // The order of the members matters: many tests fill an Adapter by position, as in {"ttyUSB2",
    // "cp210x", "10c4", "ea60", ...}. All members are strings, so a new one put in the middle
    // would still compile and would shift the later values into the wrong fields. Add new members
    // at the end.
    std::string tty = "ttyUSB0";
    std::string driver = "ftdi_sio"; // a usb-serial driver, or cdc_acm
    std::string vendor = "0403", product = "6001";
    // An empty serial means a device that reports none: addAdapter then writes no serial file at
    // all. The other two are written even when empty, as a blank line.
    std::string productName = "FT232R USB UART", manufacturer = "FTDI", serial = "A50285BI";
    // Names the folder of the USB device and starts the name of its interface folder: "1-2" with
    // interface "00" gives 1-2/1-2:1.0. Two adapters with the same position are one USB device
    // with two ports.
    std::string busPosition = "1-2";
    // The major and minor number as sysfs writes them. A test that adds udev data for a port must
    // pass this same text to putUdevData, since the number is what joins the two.
    std::string deviceNumber = "188:0";
    // Which of the adapter's ports: its interface and, for usb-serial, the
    // port number within it (as sysfs gives them).
    std::string interface = "00", portNumber = "0";
};

// A system tree of the test's own, for --root: sys/ as the kernel shows
// devices, dev/ with nodes and udev's by-id links, run/udev, udev's rules.
class SysTree {
public:
    // `below`: the tree lies that deep in the test's folder, not at its top.
    explicit SysTree(const std::string& below = "")
        : root_(fs::path(tempDir_.path()) / below), sys_(root_ / "sys")
    {
        // Only dev/ exists from the start; the add functions make the rest as they need it. A test
        // can therefore check that a run made no etc/ folder, or have --list look for rules in a
        // tree that has none.
        fs::create_directories(root_ / "dev");
    }
    const fs::path& root() const { return root_; }
    // The test's whole folder, which is above root() when the tree was made with `below`. A test
    // that wants to see each path a run created, also beside the tree, has to look from here.
    fs::path top() const { return tempDir_.path(); }
    // With an empty `below`, joining the paths leaves a slash at the end, so this text ends in
    // "/". Messages that repeat the --root argument are compared with this text; paths that
    // padlink resolved itself are compared with fs::canonical of the tree.
    std::string rootText() const { return root_.string(); }

    // A terminal with no device behind it: a virtual console, /dev/tty, ...
    void addVirtual(const std::string& name) { fs::create_directories(sys_ / "class/tty" / name); }

    // An on-board UART slot; port type 0 means no UART answered there.
    void addUart(const std::string& name, int type, const std::string& driver)
    {
        // The driver's name is what the plain listing shows for such a port, as there is no USB
        // product string: a slot bound to serial8250 is listed as "/dev/ttyS0        serial8250".
        const fs::path device = sys_ / "devices/platform" / (name + "-port");
        fs::create_directories(device);
        bindDriver(device, "platform", driver);
        // Must come before the type file is written: classLink makes the folder class/tty/NAME,
        // and put makes no folders.
        classLink(name, device);
        put(sys_ / "class/tty" / name / "type", std::to_string(type));
    }

    // A USB adapter with its port; returns the folder of the port's device.
    fs::path addAdapter(const Adapter& adapter)
    {
        // Builds the chain from USB device to interface to port to class/tty entry, each folder
        // before the files in it. Walking up from the port's device reaches bInterfaceNumber first
        // and then idVendor, idProduct and serial.
        const fs::path usb = usbDevice(adapter.busPosition, adapter.vendor, adapter.product, adapter.productName);
        put(usb / "manufacturer", adapter.manufacturer);
        if (!adapter.serial.empty())
            put(usb / "serial", adapter.serial);
        // The folder carries the interface as a plain number and bInterfaceNumber carries it with
        // two digits: for "02" on port 1-3 the folder is 1-3:1.2 and the file holds 02. The stoi
        // drops the leading zero.
        const fs::path interface = usb / (adapter.busPosition + ":1." + std::to_string(std::stoi(adapter.interface)));
        fs::create_directories(interface);
        put(interface / "bInterfaceNumber", adapter.interface);
        const bool acm = adapter.driver == "cdc_acm";
        // An ACM port hangs off its interface; a usb-serial port has a device of its own.
        const fs::path port = acm ? interface : interface / adapter.tty;
        fs::create_directories(port);
        // The link goes on the folder that class/tty/NAME/device will point to, so the driver is
        // found one step from the port: under bus/usb for cdc_acm, under bus/usb-serial for the
        // others.
        bindDriver(port, acm ? "usb" : "usb-serial", adapter.driver);
        // Only this driver gets the file, so a latency setting in a listing or a rule for another
        // adapter cannot have come from the tree. With 16 the detailed listing advises a change; a
        // test overwrites the file with 1 to see that advice go.
        if (adapter.driver == "ftdi_sio")
            put(port / "latency_timer", "16");
        // An ACM port has no such file, so its link identity ends with the interface, while that
        // of a usb-serial port goes on with "port number 0".
        if (!acm)
            put(port / "port_number", adapter.portNumber);
        // The class/tty/NAME folder has to exist before the dev file can be put in it, hence this
        // order.
        classLink(adapter.tty, port);
        put(sys_ / "class/tty" / adapter.tty / "dev", adapter.deviceNumber);
        return port;
    }

    fs::path addFtdiAdapter(const std::string& tty = "ttyUSB0")
    {
        Adapter adapter;
        adapter.tty = tty;
        return addAdapter(adapter);
    }

    // A USB device with no serial port below it (what brltty leaves of a CH340).
    void addUsbDeviceWithoutPort(const std::string& busPosition, const std::string& vendor, const std::string& product,
                                 const std::string& productName)
    {
        usbDevice(busPosition, vendor, product, productName);
    }

    // udev's link to /dev/`tty` under dev/serial/by-id or by-path.
    void addStableLink(const std::string& kind, const std::string& link, const std::string& tty)
    {
        fs::create_directories(root_ / "dev/serial" / kind);
        // The link is relative, as udev's are: from dev/serial/by-id, "../../ttyUSB0" leads to
        // dev/ttyUSB0 in the same tree and not to the machine's /dev. It may dangle; several tests
        // add the link and no node.
        fs::create_symlink("../../" + tty, root_ / "dev/serial" / kind / link);
    }

    // The device node below the tree, standing for `target` (a real node) or a plain file.
    void addNode(const std::string& name, const std::string& target = "")
    {
        // With a target the node is a link to a real pseudo-terminal, so padlink reads an
        // adapter's description from sys/ while it opens, probes and finds holders on a working
        // terminal. The plain file is enough where a name in dev/ is all that counts.
        if (target.empty())
            put(root_ / "dev" / name, "");
        else
            fs::create_symlink(target, root_ / "dev" / name);
    }

    void putUdevData(const std::string& deviceNumber, const std::string& lines)
    {
        fs::create_directories(root_ / "run/udev/data");
        // udev names its record of a character device "c" and the device number: "166:0" goes to
        // run/udev/data/c166:0.
        put(root_ / "run/udev/data" / ("c" + deviceNumber), lines);
    }

    // A file below the root, e.g. a packaged udev rule.
    void putFile(const std::string& path, const std::string& text)
    {
        fs::create_directories((root_ / path).parent_path());
        // Writing over an existing file replaces its text and keeps its mode. The install tests
        // rely on that: putUdevadm makes an executable 0755 file, and putFile then gives it
        // another script that can still be run.
        put(root_ / path, text);
    }

    // Lets an unprivileged user read the tree.
    void openToAll() { fs::permissions(root_, fs::perms(0755)); }

    // Adds the newline that sysfs attributes end with, so callers pass the text without one. The
    // folder must exist: a stream that could not be opened drops the text without an error, and
    // the test would see the attribute as absent.
    static void put(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

private:
    fs::path usbDevice(const std::string& busPosition, const std::string& vendor, const std::string& product,
                       const std::string& productName)
    {
        // Called again for a second port at the same position, it writes the same attributes
        // again, so the two Adapters should agree on their ids and product name. The last one
        // added wins.
        const fs::path usb = sys_ / "devices/pci0000:00/0000:00:14.0/usb1" / busPosition;
        fs::create_directories(usb);
        put(usb / "idVendor", vendor);
        put(usb / "idProduct", product);
        put(usb / "product", productName);
        fs::create_directories(sys_ / "bus/usb/devices");
        if (!fs::is_symlink(sys_ / "bus/usb/devices" / busPosition)) // a second port of the same adapter
            fs::create_directory_symlink(usb, sys_ / "bus/usb/devices" / busPosition);
        return usb;
    }

    void bindDriver(const fs::path& device, const std::string& bus, const std::string& driver)
    {
        const fs::path driverFolder = sys_ / "bus" / bus / "drivers" / driver;
        fs::create_directories(driverFolder);
        // Throws if the device has a driver link already. Two ports can share an interface only as
        // usb-serial ports with different names, as each then has a folder of its own to bind;
        // adding the same port twice ends the test with an exception.
        fs::create_directory_symlink(driverFolder, device / "driver");
    }

    void classLink(const std::string& name, const fs::path& device)
    {
        fs::create_directories(sys_ / "class/tty" / name);
        fs::create_directory_symlink(device, sys_ / "class/tty" / name / "device");
    }

    // Declared before root_ and sys_ because members are initialized in the order of their
    // declaration: root_ is built from this folder's path, and sys_ from root_.
    testsupport::TempDir tempDir_;
    fs::path root_, sys_;
};

// A process the system sees under another command name (/proc/PID/comm), as
// the services padlink looks for would be, optionally holding a device open
// (exclusively: TIOCEXCL) and running as nobody.
class StandIn {
public:
    // Returns once the child has its new name and holds the device, so a padlink started on the
    // next line is sure to find both. A child that fails at any step makes the constructor throw.
    explicit StandIn(const std::string& name, const std::string& holds = "", bool exclusive = false,
                     bool asNobody = false)
    {
        // Looked up before the fork: getpwnam may take locks and allocate memory, which a child of
        // a process with several threads must not do.
        const passwd* nobody = getpwnam("nobody");
        int ready[2];
        if (pipe(ready) != 0 || nobody == nullptr)
            throw std::runtime_error("cannot set up a stand-in");
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the child of a test process.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1])
                    close(fd);
            // Groups go first and the user last, since after setuid the process may no longer
            // change its groups. Changing the user also clears the dumpable flag, which gives
            // /proc/PID/fd to root; setting it again lets a padlink that runs as nobody read what
            // this process holds.
            if (asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
                _exit(1);
            // The kernel keeps 15 bytes of a command name and drops the rest. A longer name would
            // be cut here and in /proc/PID/comm, and a search for the full name would miss it.
            prctl(PR_SET_NAME, name.c_str());
            if (!holds.empty()) {
                // Opened after the change of user, so the device's mode has to admit nobody when
                // asNobody is set. The descriptor is left open on purpose: it is what makes this
                // process a holder. O_NOCTTY keeps the terminal from becoming its controlling
                // terminal.
                const int fd = open(holds.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                if (fd < 0 || (exclusive && ioctl(fd, TIOCEXCL) != 0))
                    _exit(1);
            }
            const char ok = 'y';
            // Sent last, as the sign that the name, the user and the held device are all in place.
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        // The parent's copy of the write end must go before the read. With it closed, a child that
        // exits early leaves no writer, read returns 0 and the constructor throws; with it open,
        // the read would wait forever.
        close(ready[1]);
        char answer = 0;
        const bool started = read(ready[0], &answer, 1) == 1;
        close(ready[0]);
        if (!started)
            throw std::runtime_error("the stand-in " + name + " did not start");
    }
    ~StandIn()
    {
        // Waiting after the kill matters as much as the kill: until it is reaped the process stays
        // in /proc under its name, and the next test could take it for a running service.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The destructor kills and reaps by process id. A second object with the same id would signal
    // a process that is gone, or another that has been given its number.
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Tells a test whether the machine runs the service that the test wants to play or to do without;
// such tests skip, since the real process would change the output. Entries of /proc with no comm
// file, and processes that end during the walk, fail the getline and are passed over.
bool realProcessNamed(const std::string& name)
{
    for (const auto& process : fs::directory_iterator("/proc")) {
        std::ifstream comm(process.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

// A pseudo-terminal whose terminal side nobody holds (the test keeps the far side).
class FreePty {
public:
    // Closing the terminal side leaves the path with no holder, while the open master keeps the
    // pseudo-terminal in existence. Holders are then just those that a test adds.
    FreePty() : pty_(padlinkkit::openRawPty()) { ::close(pty_.slave); }
    ~FreePty() { ::close(pty_.master); }
    const std::string& path() const { return pty_.path; }
    speed_t speed() const
    {
        // On Linux the master side reads and sets the same settings as the terminal side. Going
        // through it lets the test look at the speed without opening the path, which would make
        // the test a holder.
        termios settings{};
        tcgetattr(pty_.master, &settings);
        return cfgetospeed(&settings);
    }
    void setSpeed(speed_t speed) const
    {
        termios settings{};
        tcgetattr(pty_.master, &settings);
        cfsetspeed(&settings, speed);
        tcsetattr(pty_.master, TCSANOW, &settings);
    }

private:
    padlinkkit::RawPty pty_;
};

// Only for runs that should succeed. The exit status is checked with EXPECT, as ASSERT cannot be
// used in a function that returns a value, so after a failure the output is still parsed and may
// throw as well.
nlohmann::json portsJson(const std::vector<std::string>& args)
{
    auto run = padlink(args);
    EXPECT_EQ(run->wait(), 0) << run->errors();
    return nlohmann::json::parse(run->output()); // throws on anything but JSON
}

// The description `ports --all` gives the pseudo-terminal `path`.
std::string otherEndListed(const std::string& path)
{
    // Lists the machine's own terminals, without --root, because the pseudo-terminals the callers
    // ask about are real ones. A path that is missing yields a sentence instead of a description,
    // so that the caller's comparison shows what went wrong.
    const auto ports = portsJson({"ports", "--all", "--json"}).at("ports");
    for (const auto& port : ports)
        if (port.at("path") == path)
            return port.at("description");
    return path + " is not listed";
}

// This process's command name, as other processes see it.
std::string ownCommand()
{
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

} // namespace

// ---- the listing ----

TEST(PadlinkPorts, ListsOnlyPortsWithHardwareBehindThemWithTheirStableNames)
{
    SysTree tree;
    for (const char* name : {"tty", "console", "tty0", "tty63", "ptmx"})
        tree.addVirtual(name);
    tree.addUart("ttyS0", 4, "serial8250"); // a 16550A
    tree.addUart("ttyS2", 0, "serial8250"); // a legacy slot with no UART
    // Together with ttyUSB2 below this checks the order by number: sorted as plain text, ttyUSB10
    // would come first. It is also the one port with a stable link, and so the one with a second
    // line.
    tree.addFtdiAdapter("ttyUSB10");
    tree.addAdapter({"ttyUSB2", "cp210x", "10c4", "ea60", "CP2102 USB to UART", "Silicon Labs", "0001", "1-3", "188:2"});
    tree.addStableLink("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB10");

    auto run = padlink({"ports", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    // The whole output is compared, so a line for tty0, ptmx or the empty slot ttyS2 would fail
    // it. Paths are padded to 17 characters and followed by a space, which puts descriptions and
    // stable names in column 19.
    EXPECT_EQ(run->output(), "/dev/ttyS0        serial8250\n"
                             "/dev/ttyUSB2      CP2102 USB to UART\n"
                             "/dev/ttyUSB10     FT232R USB UART\n"
                             "                  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n");

    SysTree empty;
    empty.addVirtual("tty0");
    auto none = padlink({"ports", "--root", empty.rootText()});
    // Finding no port is a normal result: the exit status is 0 and the output says so in words.
    ASSERT_EQ(none->wait(), 0);
    EXPECT_NE(none->output().find("no serial ports with hardware behind them"), std::string::npos) << none->output();
}

TEST(PadlinkPorts, VerboseDescribesRealDevicesFromTheSystemTree)
{
    SysTree tree;
    tree.addVirtual("tty0");
    const fs::path port = tree.addFtdiAdapter();
    tree.addStableLink("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");
    tree.addStableLink("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", "ttyUSB0");

    auto run = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    const std::string& out = run->output();
    EXPECT_EQ(out.find("/dev/tty0"), std::string::npos) << out;
    // One string for the whole block, so the test fixes the order of the fields and that nothing
    // stands between them, besides their values.
    EXPECT_NE(out.find("/dev/ttyUSB0\n  driver:        ftdi_sio\n  usb id:        0403:6001\n"
                       "  product:       FT232R USB UART\n  manufacturer:  FTDI\n  serial number: A50285BI\n"
                       "  by-id:         /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
                       "  by-path:       /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
                       "  link identity: USB 0403:6001 serial A50285BI on port 1-2, interface 00, port number 0\n"
                       "  latency timer: 16 ms\n"),
              std::string::npos)
        << out;
    // The advice names the path in the machine's own /sys, not the one below --root, as it is a
    // command for the user to paste.
    EXPECT_NE(out.find("echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"), std::string::npos);

    SysTree::put(port / "latency_timer", "1"); // as a running link leaves it: no warning
    auto again = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(again->wait(), 0);
    EXPECT_EQ(again->output().find("warning"), std::string::npos);
    EXPECT_NE(again->output().find("latency timer: 1 ms (low latency, as the link sets it while it runs)"),
              std::string::npos)
        << again->output();
}

TEST(PadlinkPorts, JsonCarriesTheDocumentedFieldsAndAnEmptyList)
{
    SysTree tree;
    tree.addVirtual("tty0");
    tree.addFtdiAdapter();
    tree.addStableLink("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");
    const nlohmann::json document = portsJson({"ports", "--json", "--root", tree.rootText()});
    ASSERT_EQ(document.at("ports").size(), 1u);
    const nlohmann::json& port = document["ports"][0];
    EXPECT_EQ(port.at("name"), "ttyUSB0");
    // Paths are given as they would be on a system with this tree as its root: the --root prefix
    // does not appear in them.
    EXPECT_EQ(port.at("path"), "/dev/ttyUSB0");
    EXPECT_EQ(port.at("by_id"), "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // The tree has a by-id link and no by-path link. A value that is not known is present as null;
    // the at() call would throw if the field were left out.
    EXPECT_TRUE(port.at("by_path").is_null());
    EXPECT_EQ(port.at("description"), "FT232R USB UART");
    EXPECT_EQ(port.at("driver"), "ftdi_sio");
    EXPECT_EQ(port.at("usb").at("vendor_id"), "0403");
    EXPECT_EQ(port.at("usb").at("product_id"), "6001");
    EXPECT_EQ(port.at("usb").at("manufacturer"), "FTDI");
    EXPECT_EQ(port.at("usb").at("serial"), "A50285BI");
    EXPECT_EQ(port.at("latency_timer_ms"), 16);
    EXPECT_TRUE(port.at("access").is_null()); // the tree has no node for it
    EXPECT_TRUE(port.at("holders").is_array());
    EXPECT_EQ(port.at("holders_complete"), true); // root sees every process
    EXPECT_TRUE(port.at("probe").is_null());      // only with --probe
    EXPECT_TRUE(port.at("warnings").is_array());

    SysTree empty;
    // Compares the whole document, so an empty listing has both arrays and no further field.
    EXPECT_EQ(portsJson({"ports", "--json", "--root", empty.rootText()}),
              nlohmann::json::parse(R"({"ports": [], "warnings": []})"));
}

TEST(PadlinkPorts, AllIsInNaturalOrderWithTheSameFields)
{
    SysTree tree;
    // The nodes are made in mixed order, so the sorted output cannot come from the order of
    // creation. "console" gets a node but no entry under class/tty, and the expected listing does
    // not have it.
    for (const char* name : {"tty10", "ttyS1", "tty2", "tty", "ttyUSB0", "tty1", "console"})
        tree.addNode(name);
    for (const char* name : {"tty", "tty1", "tty2", "tty10"})
        tree.addVirtual(name);
    tree.addUart("ttyS1", 4, "serial8250");
    tree.addFtdiAdapter();

    auto all = padlink({"ports", "--all", "--root", tree.rootText()});
    ASSERT_EQ(all->wait(), 0) << all->errors();
    EXPECT_EQ(all->output(), "/dev/tty          no hardware behind it\n"
                             "/dev/tty1         no hardware behind it\n"
                             "/dev/tty2         no hardware behind it\n"
                             "/dev/tty10        no hardware behind it\n"
                             "/dev/ttyS1        serial8250\n"
                             "/dev/ttyUSB0      FT232R USB UART\n");

    // The ports with hardware read the same with --all as without it.
    for (const std::vector<std::string>& view : {std::vector<std::string>{"--json"}, {"-v"}}) {
        // Each view runs twice on the same tree, without and with --all, and the two outputs are
        // compared with each other instead of with fixed text.
        std::vector<std::string> args = {"ports", "--root", tree.rootText()};
        args.insert(args.end(), view.begin(), view.end());
        auto only = padlink(args);
        args.push_back("--all");
        auto every = padlink(args);
        ASSERT_EQ(only->wait(), 0);
        ASSERT_EQ(every->wait(), 0);
        if (view[0] == "--json") {
            const auto ports = nlohmann::json::parse(every->output()).at("ports");
            ASSERT_EQ(ports.size(), 6u);
            // In the full list ttyUSB0 is last, after tty, tty1, tty2, tty10 and ttyS1. Without
            // --all only ttyS1 and ttyUSB0 remain, so the same port has index 1 there.
            EXPECT_EQ(ports[5], nlohmann::json::parse(only->output()).at("ports")[1]);
            EXPECT_EQ(ports[0].at("description"), "no hardware behind it");
        } else {
            // The shorter output must appear in the longer one as a single piece. That works
            // because in this tree both ports with hardware sort after the ones without.
            EXPECT_NE(every->output().find(only->output()), std::string::npos) << every->output();
            EXPECT_NE(every->output().find("/dev/tty10\n  driver:        unknown\n  hardware:      none"),
                      std::string::npos)
                << every->output();
        }
    }
}

TEST(PadlinkPorts, AllListsTheLibrarysTerminalDevicesInNaturalOrder)
{
    auto run = padlink({"ports", "--all"});
    ASSERT_EQ(run->wait(), 0);
    // No --root here: the tool and the library both read the machine's own /dev, so the expected
    // names differ from one machine to the next and may be none at all.
    const std::vector<std::string> names = SerialPort::list();
    if (names.empty()) {
        EXPECT_EQ(run->output(), "no terminal devices in /dev\n");
        return;
    }
    std::vector<std::string> listed;
    std::istringstream lines(run->output());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("/dev/", 0) == 0 && line.rfind("/dev/pts/", 0) != 0) // not a stable name, indented below it
            listed.push_back(line.substr(5, line.find(' ') - 5)); // "/dev/NAME   description"
    // Multisets ignore the order, which is checked separately below, but count repeats, so a name
    // that is listed twice fails.
    EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()),
              std::multiset<std::string>(names.begin(), names.end()));
    // Names that differ only in their number come in the order of the numbers.
    const auto split = [](const std::string& name) {
        // "ttyUSB10" splits into "ttyUSB" and 10; "tty" has no digits at its end and gets -1,
        // which puts it before tty0. Each pair with the same first part is compared, also pairs
        // that are not neighbours, and the strict comparison rejects equal names.
        const size_t digits = name.find_last_not_of("0123456789") + 1;
        return std::make_pair(name.substr(0, digits), digits < name.size() ? std::stol(name.substr(digits)) : -1L);
    };
    for (size_t i = 0; i < listed.size(); ++i)
        for (size_t j = i + 1; j < listed.size(); ++j)
            if (split(listed[i]).first == split(listed[j]).first) {
                EXPECT_LT(split(listed[i]).second, split(listed[j]).second) << listed[i] << " before " << listed[j];
            }
}

// A pseudo-terminal a program plays a device on (a peripheral, a socat pair)
// is listed with that program; a session's terminal (a shell's) is no device,
// and is named only as left out.
TEST(PadlinkPorts, AllListsPseudoTerminalsWithTheirProgramAndLeavesSessionsTerminalsOut)
{
    // Two pseudo-terminals whose master sides this process holds. They differ in one point: on
    // this one a session has its controlling terminal, and on `device` none has.
    testsupport::Pty shells;
    testsupport::SessionOnTerminal session(shells.slave());
    ASSERT_TRUE(session.took()) << "no session could take " << shells.path() << " as its controlling terminal";
    testsupport::Pty device; // after the fork: the session holds none of it
    const std::string self = ownCommand();
    // The session's leader is expected under this test's own command name, which a forked process
    // keeps until it changes it or runs another program.
    const std::string sessionNote = shells.path() + " (session " + std::to_string(session.leader()) + ", " + self + ")";

    auto all = padlink({"ports", "--all"});
    ASSERT_EQ(all->wait(), 0) << all->errors();
    std::string column = device.path(); // as the listing aligns it
    // Pads a short path such as "/dev/pts/5" to the 17 characters of the column; a path of 17 or
    // more keeps its length, as resize never goes below it.
    column.resize(std::max<size_t>(column.size(), 17), ' ');
    const std::string description = "pseudo-terminal, other end held by " + std::to_string(getpid()) + " (" + self + ")";
    const std::string deviceLine = column + " " + description + "\n";
    EXPECT_NE(all->output().find(deviceLine), std::string::npos) << all->output();
    // The line break put in front of both strings ties the search to the start of a line. The path
    // itself is expected in the output, further along the line that names what was left out.
    EXPECT_EQ(("\n" + all->output()).find("\n" + shells.path() + " "), std::string::npos) << all->output();
    EXPECT_NE(all->output().find("left out, as sessions' terminals rather than devices: "), std::string::npos)
        << all->output();
    EXPECT_NE(all->output().find(sessionNote), std::string::npos) << all->output();

    auto verbose = padlink({"ports", "--all", "-v"});
    ASSERT_EQ(verbose->wait(), 0) << verbose->errors();
    EXPECT_NE(verbose->output().find(device.path() + "\n  driver:        unknown\n  hardware:      none (a pseudo-terminal"),
              std::string::npos)
        << verbose->output();

    const auto json = portsJson({"ports", "--all", "--json"});
    const auto& ports = json.at("ports");
    const auto entry = std::find_if(ports.begin(), ports.end(), [&](const auto& port) { return port.at("path") == device.path(); });
    ASSERT_NE(entry, ports.end()) << json.dump(2);
    EXPECT_EQ(entry->at("description"), description);
    // Compares whole objects, so an entry with another field, or with the session number as text,
    // would not be found.
    EXPECT_NE(std::find(json.at("session_terminals").begin(), json.at("session_terminals").end(),
                        nlohmann::json{{"path", shells.path()}, {"session", session.leader()}, {"command", self}}),
              json.at("session_terminals").end())
        << json.dump(2);
    // Without --all the document keeps its fields.
    EXPECT_FALSE(portsJson({"ports", "--json"}).contains("session_terminals"));
}

// ---- the probe ----

TEST(PadlinkPorts, ProbeWithoutADetailedListingSaysWhatToAdd)
{
    auto run = padlink({"ports", "--probe"});
    // Status 2 stands for a request that padlink refuses. Nothing goes to standard output, so a
    // program that reads it cannot mistake the message for a listing.
    EXPECT_EQ(run->wait(), 2);
    EXPECT_EQ(run->output(), "");
    EXPECT_NE(run->errors().find("padlink: --probe shows its findings in the detailed listing: add -v or --json"),
              std::string::npos)
        << run->errors();
}

TEST(PadlinkPorts, ProbeGivesAStructuredResultAndLeavesHeldPortsAlone)
{
    SysTree tree;
    FreePty free, held;
    tree.addFtdiAdapter("ttyUSB0");
    tree.addNode("ttyUSB0", free.path());
    tree.addAdapter({"ttyUSB1", "ftdi_sio", "0403", "6001", "FT232R USB UART", "FTDI", "B1", "1-4", "188:1"});
    tree.addNode("ttyUSB1", held.path());
    tree.addUart("ttyS2", 0, "serial8250");
    tree.addNode("ttyS2");
    held.setSpeed(B9600);
    // Opened in this process with O_CLOEXEC, so the padlink started below does not inherit the
    // descriptor and the one holder it can find is the test. It must stay open until that run has
    // ended.
    const int holder = open(held.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); // this test holds it
    ASSERT_GE(holder, 0);
    // The probe tries another rate than this one, so a speed of B9600 after the run shows that the
    // settings were put back, and on the held port that they were never touched.
    free.setSpeed(B9600);

    auto run = padlink({"ports", "--json", "--probe", "--all", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    close(holder);
    std::map<std::string, nlohmann::json> probes;
    const nlohmann::json document = nlohmann::json::parse(run->output());
    // Keyed by name, so the checks below do not depend on the order of the list. The --all flag is
    // what brings in ttyS2, the slot without a UART.
    for (const auto& entry : document.at("ports"))
        probes[entry.at("name").get<std::string>()] = entry.at("probe");
    ASSERT_EQ(probes.size(), 3u) << run->output();
    EXPECT_EQ(probes.at("ttyUSB0"), nlohmann::json::parse(R"({"result": "taken"})"));
    EXPECT_EQ(probes.at("ttyUSB1"),
              nlohmann::json::parse(R"({"result": "not-checked", "reason": "held by another program"})"));
    // The reason is left open for this slot: it has neither a UART nor a terminal behind its node,
    // and the test fixes only that no probe was made.
    EXPECT_EQ(probes.at("ttyS2").at("result"), "not-checked");
    EXPECT_EQ(free.speed(), static_cast<speed_t>(B9600)) << "the probe puts back the settings it found";
    EXPECT_EQ(held.speed(), static_cast<speed_t>(B9600));
}

TEST(PadlinkPorts, AnUnprivilegedProbeLeavesPortsOthersMayHoldAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hold a port as another user";
    SysTree tree;
    FreePty pty;
    // With this mode file permissions cannot be the reason why the probe keeps away. What remains
    // is that nobody cannot read the descriptors of root's processes.
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0); // nobody could open it, and must not
    pty.setSpeed(B9600);
    const int holder = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); // held by root, unseen by nobody
    ASSERT_GE(holder, 0);
    tree.addFtdiAdapter();
    tree.addNode("ttyUSB0", pty.path());
    tree.openToAll();

    auto text = padlinkAsNobody({"ports", "-v", "--probe", "--root", tree.rootText()});
    ASSERT_EQ(text->wait(), 0) << text->errors();
    EXPECT_NE(text->output().find("  held by:       unknown: other users' processes cannot be seen\n"
                                  "  1000000 8N1:   not checked: other users' processes cannot be seen"),
              std::string::npos)
        << text->output();
    auto json = padlinkAsNobody({"ports", "--json", "--probe", "--root", tree.rootText()});
    ASSERT_EQ(json->wait(), 0) << json->errors();
    const auto port = nlohmann::json::parse(json->output()).at("ports").at(0);
    // A user who cannot see all processes gets an incomplete list of holders, and the document
    // says so. An empty list together with false here does not mean that the port is free.
    EXPECT_EQ(port.at("holders_complete"), false);
    EXPECT_EQ(port.at("probe").at("result"), "not-checked");
    EXPECT_EQ(pty.speed(), static_cast<speed_t>(B9600)) << "the port was switched under its holder";
    close(holder);
}

namespace {

// A port another program opened after padlink looked for holders: its only
// descriptor is in flight through a local socket, where no /proc/PID/fd
// shows it, as if that program had opened it a moment after the search.
class HeldOutOfSight {
public:
    HeldOutOfSight(const std::string& device, bool locked, bool exclusive)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0)
            throw std::runtime_error("socketpair failed");
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // A flock lock belongs to the open file description and exclusive mode to the terminal, so
        // both outlast the close of this descriptor below, as long as the copy in the socket keeps
        // the description open.
        if (fd < 0 || (locked && flock(fd, LOCK_EX | LOCK_NB) != 0) || (exclusive && ioctl(fd, TIOCEXCL) != 0))
            throw std::runtime_error("cannot hold " + device);
        // The buffer is read as a cmsghdr, hence the alignment; CMSG_SPACE counts the header and
        // padding along with the descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
        char byte = 'x';
        // A descriptor cannot travel through a stream socket alone: at least one byte of ordinary
        // data has to go with it.
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        const bool sent = sendmsg(sockets_[0], &message, 0) == 1;
        // From here on the queued message is the sole reference to the open terminal. Nobody
        // receives it, so no process has it in its descriptor table, and a search for holders
        // through /proc comes back empty.
        close(fd);
        if (!sent)
            throw std::runtime_error("cannot send the descriptor");
    }
    ~HeldOutOfSight() // the descriptor in flight closes with the sockets
    {
        close(sockets_[0]);
        close(sockets_[1]);
    }
    HeldOutOfSight(const HeldOutOfSight&) = delete;
    HeldOutOfSight& operator=(const HeldOutOfSight&) = delete;

private:
    int sockets_[2] = {-1, -1};
};

struct LateHolderCase {
    const char* name;
    // How the hidden holder shows itself once padlink opens the port. The search for holders finds
    // nothing, so these signs are all that can stop the probe.
    bool locked, exclusive;
    std::vector<std::string> runAs; // a wrapper that starts padlink; empty: as this test runs
    const char* reason;
};

void PrintTo(const LateHolderCase& c, std::ostream* out) { *out << c.name; }

class PadlinkProbeLateHolder : public ::testing::TestWithParam<LateHolderCase> {};

} // namespace

TEST_P(PadlinkProbeLateHolder, IsLeftAlone)
{
    const LateHolderCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "an ordinary user's probe never gets this far: other users' processes are hidden from it";
    SysTree tree;
    FreePty pty;
    tree.addFtdiAdapter();
    tree.addNode("ttyUSB0", pty.path());
    pty.setSpeed(B9600);
    std::vector<std::string> args = c.runAs;
    // The wrapper's words come first and padlink's command line follows as its arguments; with an
    // empty runAs the tool itself is the program.
    args.insert(args.end(), {PADLINK_TOOL, "ports", "--json", "--probe", "--root", tree.rootText()});
    const auto probeResult = [&] {
        Process run(args, Process::Options{{}, "", false});
        EXPECT_EQ(run.wait(), 0) << run.errors();
        return nlohmann::json::parse(run.output()).at("ports").at(0).at("probe");
    };
    {
        // Lives until the end of this block, which releases the port before the second probe
        // below.
        HeldOutOfSight holder(pty.path(), c.locked, c.exclusive);
        const nlohmann::json probe = probeResult();
        EXPECT_EQ(probe.at("result"), "not-checked") << probe;
        // value() gives an empty string when there is no reason, so a probe that went ahead shows
        // up as a failed comparison and not as an exception.
        EXPECT_EQ(probe.value("reason", ""), c.reason) << probe;
        EXPECT_EQ(pty.speed(), static_cast<speed_t>(B9600)) << "the port was switched under its holder";
    }
    if (!c.exclusive) { // a pseudo-terminal may keep exclusive mode while its far side is open
        // The same port, now released, can be probed. This also shows that the refusal above was
        // due to the holder and not to the way the tree or the terminal was set up.
        EXPECT_EQ(probeResult().at("result"), "taken") << "the lock is given back after the probe";
    }
}

// The three cases are stopped at different points. Root's open succeeds for the first two, so the
// lock and the exclusive flag have to be checked afterwards. Without the sys_admin capability,
// which setpriv takes away, the open itself fails with EBUSY and the reason carries the system's
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkProbeLateHolder,
    ::testing::Values(
        LateHolderCase{"Locked", true, false, {}, "held by another program"},
        // root's open passes exclusive mode: the probe asks for it
        LateHolderCase{"ExclusiveAsRoot", false, true, {}, "held by another program"},
        LateHolderCase{"ExclusiveWithoutAdminRights", false, true,
                       {"/usr/bin/setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"},
                       "cannot open it (Device or resource busy)"}),
    [](const ::testing::TestParamInfo<LateHolderCase>& param) { return std::string(param.param.name); });

// ---- strings chosen by devices and other processes ----

TEST(PadlinkPorts, JsonSurvivesAProcessNameThatIsNotUtf8)
{
    SysTree tree;
    FreePty pty;
    tree.addFtdiAdapter();
    tree.addNode("ttyUSB0", pty.path());
    // The kernel puts no limits on the bytes of a command name, while JSON strings must be UTF-8.
    // Unless the name is converted first, the JSON library throws on such bytes when it writes the
    // document.
    StandIn holder("z\xff\xfe" "q", pty.path());

    auto run = padlink({"ports", "--json", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    const auto holders = nlohmann::json::parse(run->output()).at("ports").at(0).at("holders");
    ASSERT_EQ(holders.size(), 1u) << holders;
    EXPECT_EQ(holders[0].at("pid"), holder.pid());
    EXPECT_EQ(holders[0].at("name"), "z\xef\xbf\xbd\xef\xbf\xbdq"); // each bad byte became U+FFFD

    auto text = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(text->wait(), 0);
    // The text output keeps the bytes apart by showing their values, where JSON replaces them both
    // by the same character.
    EXPECT_NE(text->output().find(std::to_string(holder.pid()) + " (z\\xff\\xfeq)"), std::string::npos)
        << text->output();
}

// A container's programs hold a /dev/pts/N of their own devpts instance: the
// path and the device number of ours, another device. Its holder is not ours.
TEST(PadlinkPorts, HolderOfASameNamedPtyInAnotherDevptsInstanceIsNotNamed)
{
    SysTree tree;
    FreePty pty;
    tree.addFtdiAdapter();
    tree.addNode("ttyUSB0", pty.path());
    // The number is taken from the path, so /dev/pts/7 gives 7, and the twin is made with that
    // same number in its own devpts instance. Only then do path and device number agree and leave
    // the instance as the difference.
    const testsupport::TwinPty twin(std::stoi(pty.path().substr(pty.path().rfind('/') + 1)), "twinPtyHolder");
    if (twin.notPermitted())
        GTEST_SKIP() << "cannot mount a devpts instance of its own here: " << std::strerror(twin.error());
    ASSERT_EQ(twin.error(), 0) << std::strerror(twin.error());
    // The real holder on our side. Exactly one entry in the result shows both that this one is
    // found and that the twin's is not.
    StandIn holder("holder", pty.path());

    auto run = padlink({"ports", "--json", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    const auto holders = nlohmann::json::parse(run->output()).at("ports").at(0).at("holders");
    ASSERT_EQ(holders.size(), 1u) << holders;
    EXPECT_EQ(holders[0].at("pid"), holder.pid());

    // Nor is the twin's master side taken for the other end of ours.
    EXPECT_EQ(otherEndListed(pty.path()), "pseudo-terminal, other end held by " + std::to_string(getpid()) + " (" +
                                              ownCommand() + ")");
}

// The master side opened through another path to our /dev (a build chroot's
// bind-mounted /dev) is the other end all the same.
TEST(PadlinkPorts, AMasterOpenedThroughAChrootsDevIsTheOtherEnd)
{
    testsupport::TempDir dir;
    const std::string chrootDev = dir.file("dev"), multiplexer = dir.file("dev/ptmx");
    std::filesystem::create_directory(chrootDev);
    // The stand-in's pseudo-terminal number, in memory it shares with the test
    // (it closes every descriptor of the test's).
    void* shared = mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // A plain variable would not do: after a fork the child writes to a copy of its own. The
    // shared mapping is the same memory in both processes and needs no descriptor.
    ASSERT_NE(shared, MAP_FAILED);
    auto* made = static_cast<unsigned*>(shared);
    testsupport::StandIn builder("chrootBuilder", [&] {
        // Comes before the bind mount, so that the mount exists for this process alone and the
        // machine's mount table stays as it was.
        if (const int error = testsupport::enterPrivateMounts("/dev"))
            return error;
        // MS_REC takes along what is mounted below /dev, above all /dev/pts. Without it the new
        // folder would show an empty pts, and not the devpts instance that the test lists.
        if (mount("/dev", chrootDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return errno;
        const int master = open(multiplexer.c_str(), O_RDWR | O_NOCTTY);
        // Reports success only when the master is open, unlocked and its number is stored;
        // otherwise errno of the step that failed. The master stays open, since this process has
        // to be found as its holder.
        return master >= 0 && unlockpt(master) == 0 && ioctl(master, TIOCGPTN, made) == 0 ? 0 : errno;
    });
    // Copied out before the mapping is released. When the setup failed the number means nothing,
    // and the checks on error() below end the test before it is used.
    const unsigned number = *made;
    munmap(shared, sizeof(unsigned));
    if (builder.error() == EPERM || builder.error() == EACCES)
        GTEST_SKIP() << "cannot bind-mount /dev here: " << std::strerror(builder.error());
    ASSERT_EQ(builder.error(), 0) << std::strerror(builder.error());
    EXPECT_EQ(otherEndListed("/dev/pts/" + std::to_string(number)),
              "pseudo-terminal, other end held by " + std::to_string(builder.pid()) + " (chrootBuilder)");
}

TEST(PadlinkPorts, DeviceStringsReachTheTerminalWithControlsEscaped)
{
    SysTree tree;
    Adapter adapter;
    // Holds the sequences for setting a window title and for clearing the screen. Printed as they
    // are, a terminal would carry them out; the product name is used because both the short and
    // the detailed listing show it.
    adapter.productName = "Pad\x1b]0;owned\x07\x1b[2J";
    // The bytes c2 9b are U+009B in UTF-8, a control character that some terminals take like ESC
    // and "[". The literal is split because a \x escape takes in all hex digits that follow, and
    // "31" would become part of it.
    adapter.manufacturer = "Evil\rCorp\xc2\x9b" "31m";
    adapter.serial = "A1\x1b[8m";
    tree.addAdapter(adapter);
    tree.addStableLink("by-id", "usb-Pad\x1b[2J-if00-port0", "ttyUSB0");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"ports", "--root", tree.rootText()},
                                                 {"ports", "-v", "--root", tree.rootText()}}) {
        auto run = padlink(args);
        ASSERT_EQ(run->wait(), 0) << run->errors();
        const std::string& out = run->output();
        // Checked for both views: no ESC, BEL or carriage return reaches the output as a raw byte.
        // The searches below then look for the escaped form, so dropping the strings altogether
        // would fail too.
        EXPECT_EQ(out.find_first_of("\x1b\x07\r"), std::string::npos) << out;
        EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
        EXPECT_NE(out.find("Pad\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << out;
        EXPECT_NE(out.find("usb-Pad\\x1b[2J-if00-port0"), std::string::npos) << out;
    }
    auto verbose = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(verbose->wait(), 0);
    EXPECT_NE(verbose->output().find("manufacturer:  Evil\\x0dCorp\\xc2\\x9b31m\n"), std::string::npos)
        << verbose->output();
    EXPECT_NE(verbose->output().find("serial number: A1\\x1b[8m\n"), std::string::npos) << verbose->output();
}

// ---- services that take ports away ----

TEST(PadlinkPorts, ModemManagerRunningIsNamedForUsbPortsItMayProbe)
{
    if (realProcessNamed("ModemManager"))
        GTEST_SKIP() << "a real ModemManager runs here";
    SysTree tree;
    tree.addFtdiAdapter();
    tree.addAdapter({"ttyACM0", "cdc_acm", "2e8a", "000a", "Pico", "Raspberry Pi", "E66", "1-5", "166:0"});
    // Ties the mark to ttyACM0 by its device number 166:0. ttyUSB0 has no such record and stays
    // the one port the warning should name.
    tree.putUdevData("166:0", "E:ID_MM_DEVICE_IGNORE=1\nE:ID_SERIAL=Pico");
    tree.addUart("ttyS0", 4, "serial8250");
    const std::string advice = "sudo padlink udev-rule /dev/ttyUSB0 --name NAME --install";

    // The same tree before the service runs: having a USB port is not enough for the warning.
    auto quiet = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(quiet->wait(), 0);
    EXPECT_EQ(quiet->output().find("ModemManager"), std::string::npos) << quiet->output();

    StandIn modemManager("ModemManager");
    auto run = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    const std::string& out = run->output();
    EXPECT_NE(out.find("  warning:       ModemManager is running (pid " + std::to_string(modemManager.pid()) +
                       "): it may open /dev/ttyUSB0 after each plug-in and send AT commands"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  fix:           keep it away with a udev rule: " + advice), std::string::npos) << out;
    // One mention for three ports: ttyACM0 is marked to be ignored, and ttyS0 is no USB port.
    EXPECT_EQ(testsupport::countOf(out, "ModemManager is running"), 1) << "not for the ignored ACM port or the UART";

    const auto ports = portsJson({"ports", "--json", "--root", tree.rootText()}).at("ports");
    // The same in JSON, for each port: ttyUSB0 has exactly one warning, and the other two have
    // empty lists.
    for (const auto& port : ports)
        EXPECT_EQ(port.at("warnings").size(), port.at("name") == "ttyUSB0" ? 1u : 0u) << port;
}

struct BrlttyCase {
    const char* name;
    // Rules in the package folder, a mask over them, a running process, and whether the second
    // adapter still has its port. The first three decide if brltty can act, the last if there is
    // anything to explain.
    bool rulesPackaged, rulesMasked, brlttyRunning, adapterHasPort;
    bool warned;
};

void PrintTo(const BrlttyCase& c, std::ostream* out) { *out << c.name; }

class PadlinkBrltty : public ::testing::TestWithParam<BrlttyCase> {};

TEST_P(PadlinkBrltty, IsNamedWhenItMayHaveTakenAnAdapter)
{
    const BrlttyCase& c = GetParam();
    if (realProcessNamed("brltty"))
        GTEST_SKIP() << "a real brltty runs here";
    SysTree tree;
    tree.addFtdiAdapter(); // brltty leaves an FTDI adapter alone here
    if (c.adapterHasPort)
        tree.addAdapter({"ttyUSB1", "ch341", "1a86", "7523", "USB Serial", "", "", "1-3", "188:1"});
    else
        tree.addUsbDeviceWithoutPort("1-3", "1a86", "7523", "USB Serial");
    if (c.rulesPackaged)
        tree.putFile("usr/lib/udev/rules.d/85-brltty.rules",
                     "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", GOTO=\"brltty_usb_run\"");
    if (c.rulesMasked) {
        fs::create_directories(tree.root() / "etc/udev/rules.d");
        // udev reads a rules file in /etc in place of one with the same name in /usr/lib, and a
        // link to /dev/null there switches it off. The name must match the packaged file exactly.
        fs::create_symlink("/dev/null", tree.root() / "etc/udev/rules.d/85-brltty.rules");
    }
    // Kept in a pointer so that the process exists only in the cases that ask for it; its id is
    // needed later for the expected text.
    std::unique_ptr<StandIn> brltty = c.brlttyRunning ? std::make_unique<StandIn>("brltty") : nullptr;

    auto run = padlink({"ports", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    const std::string& out = run->output();
    if (!c.warned) {
        EXPECT_EQ(out.find("brltty"), std::string::npos) << out;
        return;
    }
    EXPECT_NE(out.find("warning: the CH340 adapter 1a86:7523 (USB Serial) on USB port 1-3 has no serial port: "),
              std::string::npos)
        << out;
    // A running brltty is named first, even when its rules are active as well. The rules file is
    // given as the cause only when no process is found.
    EXPECT_NE(out.find(c.brlttyRunning ? "brltty is running (pid " + std::to_string(brltty->pid()) + ")"
                                       : "brltty's udev rules are active (/usr/lib/udev/rules.d/85-brltty.rules)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  fix: if no braille display is used here, remove brltty (sudo apt remove brltty)"),
              std::string::npos)
        << out;
    // With the rules masked already, as in the case where brltty runs all the same, the advice to
    // mask them is not expected.
    if (!c.rulesMasked) {
        EXPECT_NE(out.find("sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules"), std::string::npos) << out;
    }
}

// The mask silences the warning only while brltty is not running, and an adapter that has its port
// silences it even though brltty runs and its rules are active.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkBrltty,
    ::testing::Values(BrlttyCase{"RulesActiveAdapterWithoutPort", true, false, false, false, true},
                      BrlttyCase{"RulesMasked", true, true, false, false, false},
                      BrlttyCase{"RulesMaskedButRunning", true, true, true, false, true},
                      BrlttyCase{"NotInstalled", false, false, false, false, false},
                      BrlttyCase{"AdapterHasItsPort", true, false, true, true, false}),
    [](const ::testing::TestParamInfo<BrlttyCase>& param) { return std::string(param.param.name); });

TEST(PadlinkMonitor, AFailedOpenNamesBrlttyAndModemManager)
{
    // The monitor's explanation of a failed open, on a tree where brltty's
    // rules took a CH340 and ModemManager runs.
    if (realProcessNamed("ModemManager") || realProcessNamed("brltty"))
        GTEST_SKIP() << "a real service runs here";
    SysTree tree;
    tree.addFtdiAdapter();
    tree.addUsbDeviceWithoutPort("1-3", "1a86", "7523", "USB Serial");
    // Uses lib/udev, where the test above uses usr/lib/udev, so both places for packaged rules are
    // covered.
    tree.putFile("lib/udev/rules.d/85-brltty.rules", "ENV{PRODUCT}==\"1a86/7523/*\"");
    StandIn modemManager("ModemManager");

    // Calls the function directly instead of running the tool, as the error numbers can then be
    // chosen freely: ENOENT for a port that is absent here, EIO for one that exists. The system
    // tree is passed in the same way as --root.
    const std::string absent = padlinktool::explainOpenFailure("/dev/ttyUSB1", ENOENT, tree.rootText());
    EXPECT_NE(absent.find("cannot open /dev/ttyUSB1: No such file or directory\n  serial ports here: /dev/ttyUSB0\n"
                          "  the CH340 adapter 1a86:7523 (USB Serial) on USB port 1-3 has no serial port"),
              std::string::npos)
        << absent;
    EXPECT_NE(absent.find("\n  fix: if no braille display is used here"), std::string::npos) << absent;

    const std::string failed = padlinktool::explainOpenFailure("/dev/ttyUSB0", EIO, tree.rootText());
    EXPECT_NE(failed.find("\n  ModemManager is running (pid " + std::to_string(modemManager.pid()) + ")"),
              std::string::npos)
        << failed;
    // 188:0 is the default device number of the adapter behind ttyUSB0. With the mark in place the
    // same call no longer mentions the service, though it is still running.
    tree.putUdevData("188:0", "E:ID_MM_DEVICE_IGNORE=1");
    EXPECT_EQ(padlinktool::explainOpenFailure("/dev/ttyUSB0", EIO, tree.rootText()).find("ModemManager"),
              std::string::npos);
}

// Root's open passes another program's exclusive mode; the link, and so
// monitor, keep out of its way all the same, and name it.
TEST(PadlinkMonitor, AsRootAPortAnotherProgramMadeExclusiveIsBusy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root's open passes a terminal's exclusive mode";
    FreePty pty;
    // Exclusive mode makes open fail with EBUSY for ordinary users, but root passes it. The busy
    // message expected below must therefore come from a check that padlink makes after its open
    // has succeeded.
    StandIn holder("holder", pty.path(), true);

    auto run = padlink({"monitor", pty.path()});
    EXPECT_EQ(run->wait(), 2);
    EXPECT_NE(run->errors().find("Device or resource busy\n  held by " + std::to_string(holder.pid()) + " (holder)"),
              std::string::npos)
        << run->errors();
}

TEST(PadlinkMonitor, APortModemManagerHoldsIsExplained)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play an unprivileged user";
    FreePty pty;
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    // The holder and padlink both run as nobody, since a user can look into its own processes'
    // descriptors. Had root held the port, padlink could not name the process. The mode set above
    // lets them both open the terminal.
    StandIn modemManager("ModemManager", pty.path(), true, true);

    auto run = padlinkAsNobody({"monitor", pty.path()});
    EXPECT_EQ(run->wait(), 2);
    const std::string& errors = run->errors();
    // Two lines are expected: the process that holds the port right now, and then the general note
    // on the service with its own advice.
    EXPECT_NE(errors.find("Device or resource busy\n  held by " + std::to_string(modemManager.pid()) +
                          " (ModemManager); close it, or stop that program\n  ModemManager is running"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("  fix: wait until it lets go, or stop it: sudo systemctl stop ModemManager"),
              std::string::npos)
        << errors;
}

// ---- the udev rule ----

namespace {

// The keys of one line of a udev rule, each `KEY{attr}` op "value", or
// nothing when the line is not made of such keys alone. A value may hold no
// quote and no backslash, so nothing can end it early or add a key.
std::optional<std::vector<std::string>> ruleKeys(const std::string& line)
{
    // Group 1 is the key with its attribute, 3 the operator and 4 the value. A key must be
    // followed by a comma and a space or by the end of the line, so text left behind a closing
    // quote makes the line fail.
    static const std::regex key(R"re(([A-Z_]+(\{[A-Za-z0-9_/]+\})?)(==|!=|\+=|=)"([^"\\]*)"(, |$))re");
    std::vector<std::string> keys;
    size_t at = 0;
    std::smatch match;
    while (at < line.size()) {
        // match_continuous ties the match to position `at`. Without it the search would skip text
        // between two keys, which is just what this check has to catch.
        if (!std::regex_search(line.begin() + static_cast<long>(at), line.end(), match, key,
                               std::regex_constants::match_continuous))
            return std::nullopt;
        // Joined without the quotes: ATTRS{serial}=="A50285BI" becomes ATTRS{serial}==A50285BI,
        // the form that the tests compare with.
        keys.push_back(match[1].str() + match[3].str() + match[4].str());
        at += static_cast<size_t>(match.length(0));
    }
    return keys;
}

// Every key of a rule text, checked line by line: comments hold no control
// character, no line goes on to the next, and the rest are keys alone.
std::vector<std::string> ruleKeysOf(const std::string& text)
{
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // In udev's files a backslash at the end joins the next line to this one. A device string
        // at the end of a comment could in that way swallow the rule below it, so comments are
        // checked as well.
        EXPECT_FALSE(!line.empty() && line.back() == '\\') << line;
        // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
        // there, and so below 0x20.
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            << line;
        if (line.rfind("#", 0) == 0)
            continue;
        const auto lineKeys = ruleKeys(line);
        // A line break smuggled in through a device string starts a line of its own, which must
        // then pass as a comment or as keys. The caller's checks on the keys found decide whether
        // those belong there.
        EXPECT_TRUE(lineKeys.has_value()) << "not a line of keys: " << line;
        if (lineKeys)
            keys.insert(keys.end(), lineKeys->begin(), lineKeys->end());
    }
    return keys;
}

bool has(const std::vector<std::string>& keys, const std::string& key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// What a matching rule gives the port: its name, access for the seat's user and the dialout group,
// and the marks that keep ModemManager away. The first entry contains the name, so tests that use
// the list have to pass --name pad.
const std::vector<std::string> grantingKeys = {"SYMLINK+=padlink/pad", "TAG+=uaccess",
                                               "GROUP=dialout",        "MODE=0660",
                                               "ENV{ID_MM_DEVICE_IGNORE}=1", "ENV{ID_MM_PORT_IGNORE}=1"};

} // namespace

TEST(PadlinkUdevRule, MatchesTheAdapterByItsSerialNumberAndGrantsItsName)
{
    SysTree tree;
    tree.addFtdiAdapter();
    tree.addStableLink("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");
    tree.addAdapter({"ttyACM0", "cdc_acm", "2e8a", "000a", "Pico", "Raspberry Pi", "E6614C309F", "1-5", "166:0"});

    auto ftdi = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(ftdi->wait(), 0) << ftdi->errors();
    EXPECT_EQ(ftdi->errors(), "");
    const std::vector<std::string> keys = ruleKeysOf(ftdi->output());
    // The test on the adapter ends in a jump to the label of the part that grants things. Matching
    // and granting are separate, so the granting keys cannot apply to a device that fails one of
    // these conditions.
    EXPECT_NE(ftdi->output().find("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                                  "ATTRS{serial}==\"A50285BI\", GOTO=\"padlink_pad\"\n"),
              std::string::npos)
        << ftdi->output();
    for (const std::string& key : grantingKeys)
        EXPECT_TRUE(has(keys, key)) << key << "\n" << ftdi->output();
    EXPECT_TRUE(has(keys, "ATTR{device/latency_timer}=1"));
    EXPECT_TRUE(has(keys, "ACTION==add"));
    // A test for "not this interface": on any other interface of the adapter the rule leaves, and
    // only the chosen port gets the name.
    EXPECT_TRUE(has(keys, "ENV{ID_USB_INTERFACE_NUM}!=00"));
    // The serial number is unique in this tree, so the rule does not tie the adapter to the USB
    // socket it is in now.
    EXPECT_FALSE(has(keys, "KERNELS==1-2"));
    EXPECT_EQ(ftdi->output().find("\"/etc"), std::string::npos);

    // The same adapter named by its stable link gives the same rule.
    auto byId = padlink({"udev-rule", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "--name",
                         "pad", "--root", tree.rootText()});
    ASSERT_EQ(byId->wait(), 0) << byId->errors();
    // Equal text means that the link was resolved to its port before the rule was written, and
    // that the way the device was named leaves no trace in it.
    EXPECT_EQ(byId->output(), ftdi->output());

    auto acm = padlink({"udev-rule", "/dev/ttyACM0", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(acm->wait(), 0) << acm->errors();
    const std::vector<std::string> acmKeys = ruleKeysOf(acm->output());
    EXPECT_TRUE(has(acmKeys, "ATTRS{serial}==E6614C309F")) << acm->output();
    EXPECT_FALSE(has(acmKeys, "ATTR{device/latency_timer}=1")) << "only FTDI adapters have the timer";
    for (const std::string& key : grantingKeys)
        EXPECT_TRUE(has(acmKeys, key)) << key;
}

struct HostileString {
    const char* name;
    std::string serial, productName;
    bool serialMatched; // safe to match: the rule names it; otherwise the USB port stands in for it
};

void PrintTo(const HostileString& c, std::ostream* out) { *out << c.name; }

class PadlinkUdevRuleHostile : public ::testing::TestWithParam<HostileString> {};

TEST_P(PadlinkUdevRuleHostile, DeviceStringsNeverEndAValueOrAddAKey)
{
    const HostileString& c = GetParam();
    SysTree tree;
    Adapter adapter;
    adapter.serial = c.serial;
    adapter.productName = c.productName;
    tree.addAdapter(adapter);

    auto run = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    const std::vector<std::string> keys = ruleKeysOf(run->output());
    for (const std::string& key : grantingKeys)
        EXPECT_TRUE(has(keys, key)) << key << "\n" << run->output();
    std::set<std::string> names;
    // Cuts a key at its operator: "ENV{ID_USB_INTERFACE_NUM}!=00" gives
    // "ENV{ID_USB_INTERFACE_NUM}". Values are dropped here, as this check is about which kinds of
    // keys the rule holds.
    for (const std::string& key : keys)
        names.insert(key.substr(0, key.find_first_of("=!+")));
    // The sets have to be equal, so a key such as RUN that came from a device string fails the
    // test, and so does a missing one. A new key in the rule has to be added here.
    std::set<std::string> expected = {"ACTION", "SUBSYSTEM", "ATTRS{idVendor}", "ATTRS{idProduct}", "GOTO", "LABEL",
                                      "IMPORT{builtin}", "ENV{ID_USB_INTERFACE_NUM}", "SYMLINK", "TAG", "GROUP", "MODE",
                                      "ENV{ID_MM_DEVICE_IGNORE}", "ENV{ID_MM_PORT_IGNORE}",
                                      "ATTR{device/latency_timer}"};
    // Exactly one of the two is used: the serial number when it can stand in a rule, or else the
    // position on the USB bus.
    expected.insert(c.serialMatched ? "ATTRS{serial}" : "KERNELS");
    EXPECT_EQ(names, expected) << run->output();
    // The note on standard error must appear when the serial number was left out, and must not
    // when it was used.
    EXPECT_EQ(run->errors().find("is left out of the rule") != std::string::npos, !c.serialMatched) << run->errors();
}

// The rejected serial numbers hold quotes, backslashes, control or non-ASCII characters, udev's
// pattern characters, its substitutions, a comma, or a space at the end. The last three cases show
// the other side: ordinary punctuation is matched, and a hostile product name costs the adapter
// nothing, since the serial number is still used.
INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkUdevRuleHostile,
    ::testing::Values(HostileString{"Quote", "A\"B", "FT232R", false},
                      HostileString{"QuoteAndKey", "A\", MODE=\"0666", "FT232R", false},
                      HostileString{"Comma", "A,B", "FT232R", false}, HostileString{"Backslash", "AB\\", "FT232R", false},
                      HostileString{"Newline", "A\nRUN+=\"/bin/sh -c id\"", "FT232R", false},
                      HostileString{"Star", "A*", "FT232R", false}, HostileString{"Question", "A?", "FT232R", false},
                      HostileString{"Brackets", "[AB]", "FT232R", false}, HostileString{"Bar", "A|B", "FT232R", false},
                      HostileString{"Substitution", "$env{HOME}%k", "FT232R", false},
                      HostileString{"Escape", "A\x1b[2J", "FT232R", false},
                      HostileString{"NotAscii", "\xc3\x84" "1", "FT232R", false},
                      HostileString{"TrailingSpace", "A1 ", "FT232R", false},
                      HostileString{"Plain", "FT-1.2_x:y/z", "FT232R", true},
                      HostileString{"HostileProduct", "A50285BI", "FT\n\"RUN+=\"/bin/sh\"\\", true},
                      HostileString{"ProductEndsInBackslash", "A50285BI", "FT232R\\", true}),
    [](const ::testing::TestParamInfo<HostileString>& param) { return std::string(param.param.name); });

TEST(PadlinkUdevRule, ASerialNumberLeftOutIsSaidAndTheUsbPortMatchesInstead)
{
    SysTree tree;
    Adapter adapter;
    adapter.serial = "A\", MODE=\"0666";
    tree.addAdapter(adapter);
    tree.addAdapter({"ttyUSB1", "ch341", "1a86", "7523", "USB Serial", "", "", "1-3.4", "188:1"});

    auto hostile = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(hostile->wait(), 0) << hostile->errors();
    // The serial number is quoted to the user as it is, with the reason it was left out and the
    // USB port that replaces it, so the weaker match does not go unnoticed.
    EXPECT_NE(hostile->errors().find("padlink: note: the adapter's serial number \"A\", MODE=\"0666\" is left out of "
                                     "the rule: it holds a quote; the rule matches it by its USB port 1-2 instead"),
              std::string::npos)
        << hostile->errors();
    // Matching by position still includes the vendor and product ids, so another type of adapter
    // in the same socket does not get the name.
    EXPECT_NE(hostile->output().find("SUBSYSTEM==\"tty\", KERNELS==\"1-2\", ATTRS{idVendor}==\"0403\", "
                                     "ATTRS{idProduct}==\"6001\", GOTO=\"padlink_pad\"\n"),
              std::string::npos)
        << hostile->output();
    EXPECT_EQ(hostile->output().find("ATTRS{serial}"), std::string::npos);

    auto none = padlink({"udev-rule", "/dev/ttyUSB1", "--name", "ch", "--root", tree.rootText()});
    ASSERT_EQ(none->wait(), 0) << none->errors();
    // An adapter that has no serial number gets another note than one whose number was refused.
    // The port in it lies behind a hub, hence the form 1-3.4.
    EXPECT_NE(none->errors().find("padlink: note: the adapter has no serial number; the rule matches it by its USB "
                                  "port 1-3.4 instead"),
              std::string::npos)
        << none->errors();
    EXPECT_TRUE(has(ruleKeysOf(none->output()), "KERNELS==1-3.4")) << none->output();
}

TEST(PadlinkPorts, TheLinkIdentityTellsTheChannelsOfAMultiPortAdapterApart)
{
    // One USB device, several serial ports with the same ids: the link must
    // not take channel A for its channel B after a replug.
    SysTree tree;
    Adapter channelA{"ttyUSB0", "ftdi_sio", "0403", "6010", "Dual RS232", "FTDI", "FT2PAD", "1-2", "188:0"};
    // A copy at the same bus position, so both ports land under one USB device; only the tty, the
    // device number and the interface change. The port number stays 0 on both, which leaves the
    // interface as the part that tells them apart.
    Adapter channelB = channelA;
    channelB.tty = "ttyUSB1";
    channelB.deviceNumber = "188:1";
    channelB.interface = "01";
    Adapter acm{"ttyACM0", "cdc_acm", "2e8a", "000a", "Pico", "Raspberry", "E661", "1-3", "166:0"};
    acm.interface = "02";
    for (const Adapter& adapter : {channelA, channelB, acm})
        tree.addAdapter(adapter);

    auto run = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    for (const char* identity : {"USB 0403:6010 serial FT2PAD on port 1-2, interface 00, port number 0\n",
                                 "USB 0403:6010 serial FT2PAD on port 1-2, interface 01, port number 0\n",
                                 "USB 2e8a:000a serial E661 on port 1-3, interface 02\n"})
        EXPECT_NE(run->output().find(std::string("  link identity: ") + identity), std::string::npos)
            << identity << run->output();
}

TEST(PadlinkUdevRule, AdaptersSharingASerialNumberAreToldApartByTheirUsbPort)
{
    // Clones often report one serial number; an adapter of another type with
    // the same number is no twin.
    SysTree tree;
    const Adapter clone{"ttyUSB0", "cp210x", "10c4", "ea60", "CP2102 USB to UART", "Silicon Labs", "0001", "1-2", "188:0"};
    tree.addAdapter(clone);
    Adapter twin = clone;
    twin.tty = "ttyUSB1";
    twin.busPosition = "1-3.1";
    twin.deviceNumber = "188:1";
    tree.addAdapter(twin);
    // Has the serial number 0001 as well, but other ids. The last part of the test expects neither
    // a note nor a match by USB port for it.
    tree.addAdapter({"ttyUSB2", "ftdi_sio", "0403", "6001", "FT232R USB UART", "FTDI", "0001", "1-4", "188:2"});

    auto first = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(first->wait(), 0) << first->errors();
    // The comparison is exact, so the adapter with the other ids is not mentioned. The note also
    // states the price of matching the USB port: the rule stops holding when the adapter is moved.
    EXPECT_EQ(first->errors(), "padlink: note: the serial number \"0001\" is also reported by the 10c4:ea60 adapter on "
                               "USB port 1-3.1; the rule matches this one by its USB port 1-2 as well, so it holds for "
                               "this adapter only while it is plugged in there\n");
    // The serial number stays in the rule next to the USB port. Both have to agree, so another
    // adapter plugged into the same socket is not given the name.
    EXPECT_NE(first->output().find("SUBSYSTEM==\"tty\", KERNELS==\"1-2\", ATTRS{idVendor}==\"10c4\", "
                                   "ATTRS{idProduct}==\"ea60\", ATTRS{serial}==\"0001\", GOTO=\"padlink_pad\"\n"),
              std::string::npos)
        << first->output();
    auto second = padlink({"udev-rule", "/dev/ttyUSB1", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(second->wait(), 0) << second->errors();
    // The relation holds both ways: the twin's own rule names its port 1-3.1, and its note points
    // back to 1-2.
    EXPECT_TRUE(has(ruleKeysOf(second->output()), "KERNELS==1-3.1")) << second->output();
    EXPECT_NE(second->errors().find("on USB port 1-2;"), std::string::npos) << second->errors();

    auto other = padlink({"udev-rule", "/dev/ttyUSB2", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(other->wait(), 0) << other->errors();
    EXPECT_EQ(other->errors(), "");
    EXPECT_FALSE(has(ruleKeysOf(other->output()), "KERNELS==1-4")) << other->output();
}

TEST(PadlinkPorts, VerboseSaysWhenAdaptersShareASerialNumber)
{
    SysTree tree;
    const Adapter clone{"ttyUSB0", "ftdi_sio", "0403", "6001", "FT232R USB UART", "FTDI", "DUP0", "1-1", "188:0"};
    tree.addAdapter(clone);
    Adapter twin = clone;
    twin.tty = "ttyUSB1";
    twin.busPosition = "1-2";
    twin.deviceNumber = "188:1";
    tree.addAdapter(twin);
    // Another type with the same number, and another serial number: no twins.
    tree.addAdapter({"ttyUSB2", "cp210x", "10c4", "ea60", "CP2102 USB to UART", "Silicon Labs", "DUP0", "1-3", "188:2"});
    tree.addAdapter({"ttyUSB3", "ftdi_sio", "0403", "6001", "FT232R USB UART", "FTDI", "PAD7", "1-4", "188:3"});

    auto run = padlink({"ports", "-v", "--root", tree.rootText()});
    ASSERT_EQ(run->wait(), 0) << run->errors();
    // The warning for ttyUSB1 names the other adapter and its port, and the fix has ttyUSB1's own
    // path filled in. The text starts and ends with a line break, so both lines are checked in
    // full.
    const std::string warning = "\n  warning:       shares its serial number DUP0 with /dev/ttyUSB0 (USB port 1-1), "
                                 "another 0403:6001 adapter: the serial number does not tell them apart, so the link "
                                 "follows this one only on its USB port 1-2\n"
                                 "  fix:           name it by its USB port: padlink udev-rule /dev/ttyUSB1 --name NAME "
                                 "(the rule matches USB port 1-2 as well)\n";
    EXPECT_NE(run->output().find(warning), std::string::npos) << run->output();
    EXPECT_NE(run->output().find("shares its serial number DUP0 with /dev/ttyUSB1 (USB port 1-2)"), std::string::npos)
        << run->output();
    // Two of the four adapters carry the warning. A third would mean that ids or serial numbers
    // were compared on their own and not together.
    EXPECT_EQ(testsupport::countOf(run->output(), "shares its serial number"), 2) << run->output();

    const nlohmann::json ports = portsJson({"ports", "--json", "--root", tree.rootText()}).at("ports");
    ASSERT_EQ(ports.size(), 4u);
    const auto sharesItsSerialNumber = [](const nlohmann::json& port) {
        const nlohmann::json& warnings = port.at("warnings");
        return std::any_of(warnings.begin(), warnings.end(), [](const nlohmann::json& entry) {
            // rfind with position 0 tests for a prefix, so other warnings on the same port do not
            // count.
            return entry.at("warning").get<std::string>().rfind("shares its serial number DUP0", 0) == 0;
        });
    };
    // Listed in the order ttyUSB0 to ttyUSB3, which the listing keeps as it sorts by name.
    const bool expected[] = {true, true, false, false};
    for (size_t i = 0; i < ports.size(); ++i)
        EXPECT_EQ(sharesItsSerialNumber(ports[i]), expected[i]) << ports[i];
}

struct BadRuleUse {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    // A tree that root must not write to or run a program from: `spoil`
    // makes it so, and the tree lies `below` the test's folder.
    void (*spoil)(const fs::path& top, const fs::path& root) = nullptr;
    const char* below = "";
};

void PrintTo(const BadRuleUse& c, std::ostream* out) { *out << c.name; }

class PadlinkUdevRuleBadUse : public ::testing::TestWithParam<BadRuleUse> {};

namespace {

// Every path below `folder`, links not followed.
std::set<std::string> everythingBelow(const fs::path& folder)
{
    // The iterator lists a symbolic link without entering it, so links to places outside the tree
    // do not widen the walk. The set holds paths and not contents: it shows files that were added
    // or removed.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.insert(entry.path().string());
    return paths;
}

void ownedByNobody(const fs::path& path)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // lchown changes a link itself and not what it points to. A failed ASSERT in a helper leaves
    // the helper alone; the test that called it goes on and is marked as failed.
    ASSERT_EQ(lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
}

// The stand-in udevadm as root would have it: root's, writable by root alone.
void putUdevadm(const fs::path& root)
{
    fs::create_directories(root / "usr/bin");
    // Set explicitly, as the mode of newly made folders depends on the umask of the test run, and
    // a folder that its group may write to would be refused.
    for (const char* folder : {"usr", "usr/bin"})
        fs::permissions(root / folder, fs::perms(0755));
    std::ofstream(root / "usr/bin/udevadm") << "#!/bin/sh\n";
    fs::permissions(root / "usr/bin/udevadm", fs::perms(0755));
}

} // namespace

TEST_P(PadlinkUdevRuleBadUse, IsRefusedClearlyAndChangesNothing)
{
    // Cases without `spoil` run for any user. They pass --install too and expect the message on
    // their own mistake, so wrong arguments have to be reported before the lack of root rights.
    if (GetParam().spoil != nullptr && geteuid() != 0)
        GTEST_SKIP() << "--install needs root";
    SysTree tree(GetParam().below);
    tree.addFtdiAdapter();
    Adapter odd;
    odd.tty = "ttyUSB1";
    // A quote in the vendor id, which would end a value early if it went into a rule. Only the
    // MalformedUsbId case asks for this adapter; in the others it is simply present.
    odd.vendor = "04\"3";
    odd.busPosition = "1-4";
    tree.addAdapter(odd);
    tree.addUart("ttyS0", 4, "serial8250");
    tree.addVirtual("tty1");
    std::vector<std::string> args = {"udev-rule"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.insert(args.end(), {"--install", "--root", tree.rootText()});
    if (GetParam().spoil != nullptr)
        GetParam().spoil(tree.top(), tree.root());
    // Taken after `spoil`, so that its own files and links count as present before the run. It
    // starts at top(), which also covers folders above the root.
    const std::set<std::string> before = everythingBelow(tree.top());

    auto run = padlink(args);
    EXPECT_EQ(run->wait(), 2);
    EXPECT_EQ(run->output(), "");
    EXPECT_EQ(run->errors().rfind("padlink: ", 0), 0u) << run->errors();
    EXPECT_NE(run->errors().find(GetParam().message), std::string::npos) << run->errors();
    EXPECT_EQ(everythingBelow(tree.top()), before) << "nothing may be written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PadlinkUdevRuleBadUse,
    ::testing::Values(
        BadRuleUse{"NameWithSpace", {"/dev/ttyUSB0", "--name", "my pad"}, "may hold only letters, digits"},
        BadRuleUse{"NameWithSlash", {"/dev/ttyUSB0", "--name", "../../etc/x"}, "may hold only letters, digits"},
        BadRuleUse{"NameDotDot", {"/dev/ttyUSB0", "--name", ".."}, "not '.' or '..'"},
        BadRuleUse{"NameWithNewline", {"/dev/ttyUSB0", "--name", "a\nb"}, "'a\\x0ab' may hold only"},
        BadRuleUse{"NameWithQuote", {"/dev/ttyUSB0", "--name", "a\"b"}, "may hold only letters, digits"},
        BadRuleUse{"MissingName", {"/dev/ttyUSB0"}, "--name"},
        BadRuleUse{"Uart", {"/dev/ttyS0", "--name", "pad"}, "/dev/ttyS0 is not a USB serial or ACM device"},
        BadRuleUse{"VirtualConsole", {"/dev/tty1", "--name", "pad"}, "/dev/tty1 is not a USB serial or ACM device"},
        BadRuleUse{"NoSuchDevice", {"/dev/ttyUSB7", "--name", "pad"}, "'/dev/ttyUSB7' is not a serial device here"},
        BadRuleUse{"NotADevice", {"/etc/passwd", "--name", "pad"}, "is not a serial device here"},
        BadRuleUse{"MalformedUsbId", {"/dev/ttyUSB1", "--name", "pad"}, "reports a USB id that is not"},
        BadRuleUse{"TreeOfAnotherUser", {"/dev/ttyUSB0", "--name", "pad"}, " belongs to nobody; nothing was changed",
                   [](const fs::path&, const fs::path& root) {
                       // udevadm is put in place first, in good order, and then the root folder is
                       // given away. That leaves the owner of the root as the sole reason to
                       // refuse.
                       putUdevadm(root);
                       ownedByNobody(root);
                   }},
        BadRuleUse{"TreeWritableByAnyone", {"/dev/ttyUSB0", "--name", "pad"}, " may be written by anyone",
                   [](const fs::path&, const fs::path& root) { fs::permissions(root, fs::perms(01777)); }},
        BadRuleUse{"FolderAboveOfAnotherUser", {"/dev/ttyUSB0", "--name", "pad"}, "/home/pad belongs to nobody",
                   [](const fs::path& top, const fs::path&) { ownedByNobody(top / "home/pad"); }, "home/pad/tree"},
        BadRuleUse{"RulesFolderWritableByItsGroup", {"/dev/ttyUSB0", "--name", "pad"},
                   "/etc/udev/rules.d may be written by its group",
                   [](const fs::path&, const fs::path& root) {
                       fs::create_directories(root / "etc/udev/rules.d");
                       fs::permissions(root / "etc/udev/rules.d", fs::perms(0775));
                   }},
        BadRuleUse{"RulesFolderThroughALink", {"/dev/ttyUSB0", "--name", "pad"}, "/etc is a symbolic link",
                   [](const fs::path&, const fs::path& root) {
                       fs::create_directories(root / "home/pad/etc/udev/rules.d");
                       // The link stays inside the tree and leads to a real rules folder. It is
                       // refused all the same, for being a link on the way to the file that root
                       // would write.
                       fs::create_directory_symlink("home/pad/etc", root / "etc");
                   }},
        BadRuleUse{"UdevadmOfAnotherUser", {"/dev/ttyUSB0", "--name", "pad"}, "/usr/bin/udevadm belongs to nobody",
                   [](const fs::path&, const fs::path& root) {
                       putUdevadm(root);
                       ownedByNobody(root / "usr/bin/udevadm");
                   }}),
    [](const ::testing::TestParamInfo<BadRuleUse>& param) { return std::string(param.param.name); });

TEST(PadlinkUdevRule, InstallWritesTheRuleReloadsUdevAndTriggersTheDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "--install needs root";
    SysTree tree;
    tree.addFtdiAdapter();
    // A stand-in udevadm that notes how it was called: each argument on a
    // line. Root runs it, so it and its folders are root's alone.
    putUdevadm(tree.root());
    // Each call adds one line with its arguments in brackets, such as [control][--reload], so an
    // argument that holds a space could not pass for two. The log lies beside the script, as its
    // name comes from $0. The 0755 mode set above is kept.
    tree.putFile("usr/bin/udevadm", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$0.log\"\n"
                                    "echo >> \"$0.log\"\n");

    auto printed = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--root", tree.rootText()});
    ASSERT_EQ(printed->wait(), 0);
    auto install = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--install", "--root", tree.rootText()});
    ASSERT_EQ(install->wait(), 0) << install->errors();
    const fs::path file = tree.root() / "etc/udev/rules.d/61-padlink-pad.rules";
    // What --install writes is byte for byte what the command prints without it, so a user can
    // look at the rule before installing it.
    EXPECT_EQ(readFile(file), printed->output());
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    // The stand-in makes no name: the adding is replayed four more times, without a reload.
    const std::string replay =
        "[trigger][--action=add][--subsystem-match=tty][--sysname-match=ttyUSB0]\n[settle][--timeout=10]\n";
    // One reload, then the trigger and settle pair five times: once for the installation and four
    // times more because the name never appears. The file must be equal as a whole, so a further
    // reload between the pairs would fail.
    EXPECT_EQ(readFile(tree.root() / "usr/bin/udevadm.log"),
              "[control][--reload]\n" + replay + replay + replay + replay + replay);
    const std::string& out = install->output();
    // Under --root, the path where the file really went.
    const std::string written = fs::canonical(file).string();
    // and the udevadm the tree brought, by its path.
    const std::string udevadm = (fs::canonical(tree.root()) / "usr/bin/udevadm").string();
    // The replays are not listed here; the text checked is the file written, the reload and the
    // first trigger, in the order in which they happened.
    EXPECT_NE(out.find("wrote " + written + "\nran " + udevadm + " control --reload\nran " + udevadm +
                       " trigger --action=add --subsystem-match=tty --sysname-match=ttyUSB0\n"),
              std::string::npos)
        << out;

    auto again = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--install", "--root", tree.rootText()});
    ASSERT_EQ(again->wait(), 0);
    EXPECT_NE(again->output().find("replaced " + written + "\n"), std::string::npos) << again->output();
    // Counts the entries of the rules folder after two installations: the rule and nothing beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file stays behind";

    // Started with SIGCHLD ignored, padlink cannot learn how udevadm ended: no success to report.
    Process unknownEnd({"/usr/bin/env", "--ignore-signal=CHLD", PADLINK_TOOL, "udev-rule", "/dev/ttyUSB0", "--name",
                        "pad", "--install", "--root", tree.rootText()},
                       Process::Options{{}, "", false});
    // Status 1 and not 2: the rule was written, and only the step after it cannot be confirmed.
    // With SIGCHLD ignored the kernel discards a child's end by itself, so waitpid fails with
    // ECHILD.
    EXPECT_EQ(unknownEnd.wait(), 1);
    EXPECT_EQ(unknownEnd.output(), "replaced " + written + "\n");
    EXPECT_NE(unknownEnd.errors().find("padlink: " + udevadm + " control --reload was started, but whether it "
                                       "succeeded is unknown (waitpid: No child processes); the rule is in place"),
              std::string::npos)
        << unknownEnd.errors();

    fs::remove(tree.root() / "usr/bin/udevadm");
    auto withoutUdevadm = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--install", "--root", tree.rootText()});
    // Status 1 again, for the same reason: by the time udevadm is missed, this was no refused
    // request.
    EXPECT_EQ(withoutUdevadm->wait(), 1);
    EXPECT_NE(withoutUdevadm->errors().find("udevadm not found"), std::string::npos) << withoutUdevadm->errors();
}

namespace {

// A rule as padlink 1.1.0 wrote it for the Pico below, on its interface
// `interface`: later releases must still list, match and remove it.
std::string ruleOfAnEarlierRelease(const std::string& name, const std::string& interface)
{
    // The text below is a record of what lies on users' disks. It must stay as it is when the
    // current rule format changes, or the test would no longer show that old files are understood.
    const std::string end = "padlink_" + name + "_end";
    return "# /dev/padlink/" + name + ": Pico, USB 2e8a:000a, serial number E6614C309F.\n"
           "# Written by padlink udev-rule: the user logged in at the seat may open it\n"
           "# (uaccess), group dialout keeps access, and ModemManager leaves it alone.\n"
           "ACTION==\"remove\", GOTO=\"" + end + "\"\n"
           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2e8a\", ATTRS{idProduct}==\"000a\", ATTRS{serial}==\"E6614C309F\", "
           "GOTO=\"padlink_" + name + "\"\n"
           "GOTO=\"" + end + "\"\n"
           "LABEL=\"padlink_" + name + "\"\n"
           "# Only the port on interface " + interface + ", for adapters with several.\n"
           "IMPORT{builtin}=\"usb_id\"\n"
           "ENV{ID_USB_INTERFACE_NUM}!=\"" + interface + "\", GOTO=\"" + end + "\"\n"
           "SYMLINK+=\"padlink/" + name + "\", TAG+=\"uaccess\", GROUP=\"dialout\", MODE=\"0660\"\n"
           "ENV{ID_MM_DEVICE_IGNORE}=\"1\", ENV{ID_MM_PORT_IGNORE}=\"1\"\n"
           "LABEL=\"" + end + "\"";
}

} // namespace

// Two names for one adapter are warned of; --list shows every rule, also
// one an earlier release wrote, with the ports it picks; --remove takes one
// away with the same reload and trigger as --install.
TEST(PadlinkUdevRule, ListAndRemoveRulesAndWarnOfASecondNameForAnAdapter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "--install and --remove need root";
    SysTree tree;
    tree.addFtdiAdapter();
    tree.addAdapter({"ttyACM0", "cdc_acm", "2e8a", "000a", "Pico", "Raspberry Pi", "E6614C309F", "1-5", "166:0"});
    putUdevadm(tree.root());
    const fs::path log = tree.root() / "usr/bin/udevadm.log";
    tree.putFile("usr/bin/udevadm", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$0.log\"\n"
                                    "echo >> \"$0.log\"\n");
    // Adds the command and the tree to each call, so that the calls below read as a user would
    // type them. The run has not been waited for when it is returned.
    const auto udevRule = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"udev-rule"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--root", tree.rootText()});
        return padlink(all);
    };
    // Resolved, since padlink prints the real path. Only the root is resolved here, because etc/
    // does not exist yet at this point.
    const fs::path rules = fs::canonical(tree.root()) / "etc/udev/rules.d";

    auto none = udevRule({"--list"});
    EXPECT_EQ(none->wait(), 0) << none->errors();
    EXPECT_EQ(none->output(), "no padlink rules in " + rules.string() + "\n");

    ASSERT_EQ(udevRule({"/dev/ttyUSB0", "--name", "pad", "--install"})->wait(), 0);
    auto second = udevRule({"/dev/ttyUSB0", "--name", "pad2", "--install"});
    EXPECT_EQ(second->wait(), 0) << second->errors();
    // A second name is allowed: the status is 0 and the rule is written, with a warning that names
    // the file, the other name and the command to undo it, including the --root of this run.
    EXPECT_EQ(second->errors(), "padlink: warning: " + (rules / "61-padlink-pad.rules").string() +
                                    " already gives this adapter the name /dev/padlink/pad; with this rule it has both "
                                    "names (sudo padlink udev-rule --remove pad --root " + tree.rootText() + " takes that one away)\n");
    tree.putFile("etc/udev/rules.d/61-padlink-old.rules", ruleOfAnEarlierRelease("old", "00"));
    tree.putFile("etc/udev/rules.d/61-padlink-second-port.rules", ruleOfAnEarlierRelease("second-port", "01"));
    // Without --install the rule is just printed, and the warning is given in that case too.
    auto pico = udevRule({"/dev/ttyACM0", "--name", "pico"});
    EXPECT_EQ(pico->wait(), 0);
    EXPECT_EQ(pico->errors(), "padlink: warning: " + (rules / "61-padlink-old.rules").string() +
                                  " already gives this adapter the name /dev/padlink/old; with this rule it has both "
                                  "names (sudo padlink udev-rule --remove old --root " + tree.rootText() + " takes that one away)\n")
        << "a rule for another interface of the adapter names another port";

    auto listed = udevRule({"--list"});
    EXPECT_EQ(listed->wait(), 0) << listed->errors();
    const auto entry = [&](const std::string& name, const std::string& matches, const std::string& now) {
        return "/dev/padlink/" + name + "\n  rule:    " + (rules / ("61-padlink-" + name + ".rules")).string() +
               "\n  matches: " + matches + "\n  now:     " + now + "\n";
    };
    const std::string ftdi = "USB 0403:6001, serial number A50285BI, interface 00";
    const std::string picoMatch = "USB 2e8a:000a, serial number E6614C309F, interface ";
    // Sorted by name, with old and new formats mixed. For second-port the adapter is plugged in,
    // but it has no port on interface 01, and so the rule counts as having nothing to pick now.
    EXPECT_EQ(listed->output(), entry("old", picoMatch + "00", "/dev/ttyACM0") + entry("pad", ftdi, "/dev/ttyUSB0") +
                                    entry("pad2", ftdi, "/dev/ttyUSB0") +
                                    entry("second-port", picoMatch + "01", "no such adapter plugged in"));

    // Clears the calls made by the installations above, so the log checked below holds those of
    // --remove alone.
    fs::remove(log);
    auto removed = udevRule({"--remove", "pad2"});
    EXPECT_EQ(removed->wait(), 0) << removed->errors();
    EXPECT_FALSE(fs::exists(rules / "61-padlink-pad2.rules"));
    EXPECT_TRUE(fs::exists(rules / "61-padlink-pad.rules"));
    // One trigger and one settle, without the replays seen on installation. The device is still
    // named, so that udev works out its links anew without the deleted rule.
    EXPECT_EQ(readFile(log), "[control][--reload]\n[trigger][--action=add][--subsystem-match=tty][--sysname-match=ttyUSB0]\n"
                             "[settle][--timeout=10]\n");
    EXPECT_EQ(removed->output().rfind("removed " + (rules / "61-padlink-pad2.rules").string() +
                                          "\nran " + (fs::canonical(tree.root()) / "usr/bin/udevadm").string() +
                                          " control --reload\n",
                                      0),
              0u)
        << removed->output();
    // A copy under another priority names the adapter too: both go.
    tree.putFile("etc/udev/rules.d/99-padlink-old.rules", ruleOfAnEarlierRelease("old", "00"));
    auto removedOld = udevRule({"--remove", "old"});
    EXPECT_EQ(removedOld->wait(), 0) << removedOld->errors();
    EXPECT_FALSE(fs::exists(rules / "61-padlink-old.rules"));
    EXPECT_FALSE(fs::exists(rules / "99-padlink-old.rules")) << removedOld->output();

    auto missing = udevRule({"--remove", "pad2"});
    EXPECT_EQ(missing->wait(), 2);
    EXPECT_NE(missing->errors().find("padlink: there is no padlink rule named pad2 in " + rules.string()),
              std::string::npos)
        << missing->errors();
    // Two requests in one call are refused as a whole; the rule named in it must still exist
    // afterwards.
    auto both = udevRule({"--list", "--remove", "pad"});
    EXPECT_EQ(both->wait(), 2);
    EXPECT_TRUE(fs::exists(rules / "61-padlink-pad.rules"));
}

// padlink blocks its stop signals for its whole run and ignores SIGPIPE;
// udevadm must inherit neither.
TEST(PadlinkUdevRule, UdevadmStartsWithNoSignalBlockedAndSigpipeDefault)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "--install needs root";
    SysTree tree;
    tree.addFtdiAdapter();
    putUdevadm(tree.root());
    // Not a shell: a shell clears its signal mask as it starts.
    const fs::path log = tree.root() / "usr/bin/udevadm.log";
    // awk reads /proc/self/status, which is its own, and copies the lines of blocked and ignored
    // signals to the log. It is started directly through the first line of the script, so the
    // state it shows is the one that padlink handed over.
    tree.putFile("usr/bin/udevadm", "#!/usr/bin/awk -f\nBEGIN { while ((getline line < \"/proc/self/status\") > 0) "
                                    "if (line ~ /^Sig(Blk|Ign):/) print line >> \"" + log.string() + "\" }");
    auto install = padlink({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--install", "--root", tree.rootText()});
    ASSERT_EQ(install->wait(), 0) << install->errors();
    std::istringstream lines(readFile(log));
    int blockedLines = 0;
    for (std::string line; std::getline(lines, line);) {
        // Both kinds of line have a label of seven characters, "SigBlk:" or "SigIgn:". The rest is
        // a tab, which stoull skips, and the mask in hexadecimal.
        const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
        if (line.rfind("SigBlk:", 0) == 0) {
            ++blockedLines;
            EXPECT_EQ(mask, 0u) << line;
        } else {
            // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the bit is 0x1000. Only this
            // bit is tested, as other signals may be ignored by whatever started the test run.
            EXPECT_EQ(mask & (uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored: " << line;
        }
    }
    // One reload and five pairs of trigger and settle. The count also guards the loop above, which
    // would pass without checking anything if the log were empty.
    EXPECT_EQ(blockedLines, 11)
        << "control, trigger and settle, and (the stand-in makes no name) trigger and settle four times again";
}

TEST(PadlinkUdevRule, InstallAsAnOrdinaryUserSaysItNeedsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play an unprivileged user";
    SysTree tree;
    tree.addFtdiAdapter();
    // Needed so that nobody can read the adapter in the tree. Otherwise the run could fail for
    // that reason before it came to speak of root rights.
    tree.openToAll();
    auto run = padlinkAsNobody({"udev-rule", "/dev/ttyUSB0", "--name", "pad", "--install", "--root", tree.rootText()});
    EXPECT_EQ(run->wait(), 2);
    // The message repeats the whole command with sudo in front and the same arguments, --root
    // included, ready to be pasted.
    EXPECT_NE(run->errors().find("padlink: --install writes to /etc/udev/rules.d and reloads udev, which needs root: "
                                 "sudo padlink udev-rule /dev/ttyUSB0 --name pad --install --root " +
                                 tree.rootText()),
              std::string::npos)
        << run->errors();
    // The refusal comes before any change: not even the folder for the rules was made.
    EXPECT_FALSE(fs::exists(tree.root() / "etc"));
    // No rule named pad exists in this tree, and yet the message is about root rights: that check
    // comes ahead of the search for the rule.
    auto remove = padlinkAsNobody({"udev-rule", "--remove", "pad", "--root", tree.rootText()});
    EXPECT_EQ(remove->wait(), 2);
    EXPECT_NE(remove->errors().find("padlink: --remove deletes a file in /etc/udev/rules.d and reloads udev, which needs "
                                    "root: sudo padlink udev-rule --remove pad --root " + tree.rootText()),
              std::string::npos)
        << remove->errors();
}
