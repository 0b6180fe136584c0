// SPDX-License-Identifier: MIT
#include "padLink/serialPort.h"
#include "openSteps.h"
#include "printablePath.h"
#include "speedTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

constexpr tcflag_t kCharSizeFlags[] = {CS5, CS6, CS7, CS8};

tcflag_t charSizeFlag(SerialPort::CharSize size)
{
    const int index = static_cast<int>(size);
    return (index >= 0 && index < 4) ? kCharSizeFlags[index] : CS8;
}

void setFlag(tcflag_t& flags, tcflag_t flag, bool on)
{
    if (on)
        flags |= flag;
    else
        flags &= ~flag;
}

void applyParity(termios& record, SerialPort::ParityMode parity)
{
    if (parity == SerialPort::ParityNone) {
        record.c_cflag &= ~PARENB;
        return;
    }
    record.c_cflag |= PARENB;
    setFlag(record.c_cflag, PARODD, parity == SerialPort::ParityOdd);
}


// "1000000 baud" for a BaudRate; "speed code N baud" for a value the
// enumeration does not name.
std::string describeSpeed(SerialPort::BaudRate speed)
{
    const padlinkspeeds::LineSpeed* entry = padlinkspeeds::entryOf(speed);
    return (entry != nullptr ? std::to_string(entry->rate) : "speed code " + std::to_string(speed)) + " baud";
}

// The same for a speed_t as cfgetospeed returns it: an unlisted value is a
// rate under a C library whose speed_t is the rate, a code otherwise.
std::string describeSystemSpeed(speed_t speed)
{
    const padlinkspeeds::LineSpeed* entry = padlinkspeeds::entryOfSystemSpeed(speed);
    if (entry != nullptr)
        return std::to_string(entry->rate) + " baud";
    return (padlinkspeeds::kSystemSpeedIsRate ? "" : "speed code ") + std::to_string(speed) + " baud";
}

int dataBitsOf(tcflag_t sizeFlag)
{
    return 5 + static_cast<int>((sizeFlag & CSIZE) / CS6);
}

std::string describeCharSize(tcflag_t sizeFlag)
{
    return std::to_string(dataBitsOf(sizeFlag)) + " data bits";
}

// A terminal may keep its old speed when asked for one it cannot make (a
// 16550 UART at 1,000,000 baud) and tcsetattr still succeeds; reading the
// settings back is the only way to notice.
void reportRefusedSettings(int fd, const std::string& path, SerialPort::BaudRate speed, tcflag_t sizeFlag,
                           padlinkmessages::HeldMessages& messages)
{
    termios actual{};
    if (!isatty(fd) || tcgetattr(fd, &actual) != 0)
        return;
    const speed_t held = cfgetospeed(&actual);
    const padlinkspeeds::LineSpeed* heldEntry = padlinkspeeds::entryOfSystemSpeed(held);
    const tcflag_t heldSize = actual.c_cflag & CSIZE;
    if (heldEntry != nullptr && heldEntry->speed == speed && heldSize == sizeFlag)
        return;
    const std::string refusal = padlinkmessages::printablePath(path) + " did not take the line settings: asked for " +
                                describeSpeed(speed) + ", " + describeCharSize(sizeFlag) + ", the device runs at " +
                                describeSystemSpeed(held) + ", " + describeCharSize(heldSize);
    LinkEvent event;
    event.kind = LinkEventKind::settingsNotTaken;
    event.path = path;
    event.detail = refusal;
    event.speedKept = describeSystemSpeed(held);
    event.dataBitsKept = dataBitsOf(heldSize);
    messages.eventWithWarning(std::move(event), "padLink: " + refusal + "\n");
}

// Opens the node for the port. The descriptor is close-on-exec, so programs
// the host starts do not keep the device open (an adapter held that way
// cannot come back under its old name), and it is never 0, 1 or 2: in a
// host that closed its standard streams the port would otherwise take one
// of them, and every message meant for standard output or error would be
// written to the peripheral.
int openPortDescriptor(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

} // namespace

const SerialPort::OpenOptions SerialPort::defaultOptions = {
    true, SerialPort::Baud9600, SerialPort::CharSize8, SerialPort::OneStopBit,
    SerialPort::ParityNone, false, false, false, 0, 50,
};

SerialPort::SerialPort(const std::string& path, OpenOptions settings)
    : devicePath(path), options(settings)
{
    if (options.openOnConstruct)
        opened = open(devicePath, options);
}

SerialPort::~SerialPort() = default;

bool SerialPort::open()
{
    opened = open(devicePath, options);
    return opened;
}

bool SerialPort::open(const std::string& path, const OpenOptions& settings)
{
    return openNode(path, settings, OpenSteps{});
}

bool SerialPort::openNode(const std::string& path, const OpenOptions& settings, const OpenSteps& steps)
{
    if (path != devicePath)
        devicePath = path;
    if (settings != options)
        options = settings;

    padlinkmessages::HeldMessages ownMessages;
    padlinkmessages::HeldMessages& messages = steps.messages != nullptr ? *steps.messages : ownMessages;
    fd = openPortDescriptor(path);
    if (fd >= 0 && steps.claim != nullptr && !steps.claim(fd, path, messages)) {
        const int refusal = errno;
        ::close(fd);
        fd = -1;
        errno = refusal;
    }
    if (fd < 0) {
        fd = -1;
        const int error = errno; // the caller may want the reason
        if (steps.reportFailure)
            messages.toOutput("open port is failed, address: " + padlinkmessages::printablePath(path) + "\n");
        ownMessages.print();
        errno = error;
        return false;
    }
    if (steps.announce) {
        messages.toOutput("open port ok\n");
        messages.event(LinkEventKind::opened, path, "open port ok");
    }
    ownMessages.print(); // SerialPort::open announces the port before it configures it

    termios record{};
    termiosOptions(record, settings);
    record.c_cflag |= steps.controlFlags;
    tcsetattr(fd, TCSANOW, &record);
    reportRefusedSettings(fd, path, options.speed, charSizeFlag(settings.charSize), messages);
    ownMessages.print();
    tcflush(fd, TCIOFLUSH);
    return true;
}

bool SerialPort::isOpen() const
{
    return opened;
}

int SerialPort::read(void* buffer, int length)
{
    std::lock_guard<std::mutex> lock(ioMutex);
    return static_cast<int>(::read(fd, buffer, static_cast<size_t>(static_cast<ssize_t>(length))));
}

int SerialPort::write(const void* data, int length)
{
    std::lock_guard<std::mutex> lock(ioMutex);
    return static_cast<int>(::write(fd, data, static_cast<size_t>(static_cast<ssize_t>(length))));
}

void SerialPort::close()
{
    ::close(fd);
    fd = -1;
    opened = false;
}

void SerialPort::setSerialPortBaudRate(BaudRate speed)
{
    options.speed = speed;
}

void SerialPort::termiosOptions(termios& record, const OpenOptions& settings)
{
    tcgetattr(fd, &record);
    cfmakeraw(&record);

    record.c_cflag &= ~(CSIZE | CRTSCTS);
    record.c_iflag &= ~(IGNPAR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    record.c_lflag &= ~(ICANON | ECHO | ECHOE);
    record.c_oflag &= ~(OPOST | OLCUC | ONLCR);

    // The stored speed, not settings.speed: callers rely on a speed set with
    // setSerialPortBaudRate reaching the record. open() stores its settings
    // before calling here, so for it the two are the same.
    // In the C library's own encoding (see speedTable.h). A value the
    // enumeration does not name leaves the speed as it was, as cfsetospeed
    // did with an unknown code before glibc 2.42.
    if (const padlinkspeeds::LineSpeed* entry = padlinkspeeds::entryOf(options.speed)) {
        cfsetispeed(&record, entry->systemConstant);
        cfsetospeed(&record, entry->systemConstant);
    }

    setFlag(record.c_iflag, IXON, settings.softFlowOutput);
    setFlag(record.c_iflag, IXOFF, settings.softFlowInput);
    setFlag(record.c_iflag, IXANY, settings.restartOnAnyChar);

    record.c_cflag &= ~CSIZE;
    record.c_cflag |= charSizeFlag(settings.charSize);
    setFlag(record.c_cflag, CSTOPB, settings.stopBitMode == TwoStopBits);
    applyParity(record, settings.parity);

    record.c_cc[VMIN] = static_cast<cc_t>(settings.minReadChars & 0xff);
    record.c_cc[VTIME] = static_cast<cc_t>(settings.readTimeoutTenths & 0xff);
}

SerialPort::BaudRate SerialPort::BaudRateMake(unsigned long rate)
{
    // Exact matches only: 0 and every rate between or above the listed ones
    // give Baud0.
    for (const padlinkspeeds::LineSpeed& entry : padlinkspeeds::kLineSpeeds)
        if (entry.rate == rate)
            return entry.speed;
    return Baud0;
}

std::vector<std::string> SerialPort::list()
{
    std::vector<std::string> names;
    // The directory is closed on every way out, an allocation failure included.
    std::unique_ptr<DIR, int (*)(DIR*)> dev(opendir("/dev"), closedir);
    if (!dev)
        return names;
    while (const dirent* entry = readdir(dev.get())) {
        if (std::strncmp(entry->d_name, "tty", 3) == 0)
            names.emplace_back(entry->d_name);
    }
    return names;
}

bool operator==(const SerialPort::OpenOptions& a, const SerialPort::OpenOptions& b)
{
    return a.openOnConstruct == b.openOnConstruct && a.speed == b.speed &&
           a.charSize == b.charSize && a.stopBitMode == b.stopBitMode &&
           a.parity == b.parity && a.softFlowOutput == b.softFlowOutput &&
           a.softFlowInput == b.softFlowInput && a.restartOnAnyChar == b.restartOnAnyChar &&
           a.minReadChars == b.minReadChars && a.readTimeoutTenths == b.readTimeoutTenths;
}

bool operator!=(const SerialPort::OpenOptions& a, const SerialPort::OpenOptions& b)
{
    return !(a == b);
}
