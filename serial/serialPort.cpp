#include "padLink/serialPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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
    if (path != devicePath)
        devicePath = path;
    if (settings != options)
        options = settings;

    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fd = -1;
        std::cout << "open port is failed, address: " << path << "\n" << std::flush;
        return false;
    }
    std::cout << "open port ok\n" << std::flush;

    termios record{};
    termiosOptions(record, settings);
    tcsetattr(fd, TCSANOW, &record);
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

    cfsetispeed(&record, options.speed);
    cfsetospeed(&record, options.speed);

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
    struct RateSpeed {
        unsigned long rate;
        BaudRate speed;
    };
    static constexpr RateSpeed kStandardRates[] = {
        {50, Baud50}, {75, Baud75}, {110, Baud110}, {134, Baud134}, {150, Baud150},
        {200, Baud200}, {300, Baud300}, {600, Baud600}, {1200, Baud1200},
        {1800, Baud1800}, {2400, Baud2400}, {4800, Baud4800}, {9600, Baud9600},
        {19200, Baud19200}, {38400, Baud38400}, {57600, Baud57600},
        {115200, Baud115200}, {230400, Baud230400}, {460800, Baud460800},
        {500000, Baud500000}, {576000, Baud576000}, {921600, Baud921600},
        {1000000, Baud1000000}, {1152000, Baud1152000}, {1500000, Baud1500000},
        {2000000, Baud2000000}, {2500000, Baud2500000}, {3000000, Baud3000000},
        {3500000, Baud3500000}, {4000000, Baud4000000},
    };
    for (const RateSpeed& entry : kStandardRates)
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
