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


struct RateSpeed {
    unsigned long rate;
    SerialPort::BaudRate speed;
};

// The non-zero standard rates and their speed constants.
constexpr RateSpeed kStandardRates[] = {
    {50, SerialPort::Baud50}, {75, SerialPort::Baud75}, {110, SerialPort::Baud110},
    {134, SerialPort::Baud134}, {150, SerialPort::Baud150}, {200, SerialPort::Baud200},
    {300, SerialPort::Baud300}, {600, SerialPort::Baud600}, {1200, SerialPort::Baud1200},
    {1800, SerialPort::Baud1800}, {2400, SerialPort::Baud2400}, {4800, SerialPort::Baud4800},
    {9600, SerialPort::Baud9600}, {19200, SerialPort::Baud19200}, {38400, SerialPort::Baud38400},
    {57600, SerialPort::Baud57600}, {115200, SerialPort::Baud115200},
    {230400, SerialPort::Baud230400}, {460800, SerialPort::Baud460800},
    {500000, SerialPort::Baud500000}, {576000, SerialPort::Baud576000},
    {921600, SerialPort::Baud921600}, {1000000, SerialPort::Baud1000000},
    {1152000, SerialPort::Baud1152000}, {1500000, SerialPort::Baud1500000},
    {2000000, SerialPort::Baud2000000}, {2500000, SerialPort::Baud2500000},
    {3000000, SerialPort::Baud3000000}, {3500000, SerialPort::Baud3500000},
    {4000000, SerialPort::Baud4000000},
};

// "1000000 baud, 8 data bits" for a speed constant and a CSIZE value.
std::string describeLine(speed_t speed, tcflag_t sizeFlag)
{
    std::string rate = "speed code " + std::to_string(speed);
    if (speed == B0)
        rate = "0";
    for (const RateSpeed& entry : kStandardRates)
        if (entry.speed == speed)
            rate = std::to_string(entry.rate);
    const int bits = 5 + static_cast<int>((sizeFlag & CSIZE) / CS6);
    return rate + " baud, " + std::to_string(bits) + " data bits";
}

// A terminal may keep its old speed when asked for one it cannot make (a
// 16550 UART at 1,000,000 baud) and tcsetattr still succeeds; reading the
// settings back is the only way to notice.
void reportRefusedSettings(int fd, const std::string& path, speed_t speed, tcflag_t sizeFlag)
{
    termios actual{};
    if (!isatty(fd) || tcgetattr(fd, &actual) != 0)
        return;
    if (cfgetospeed(&actual) == speed && (actual.c_cflag & CSIZE) == sizeFlag)
        return;
    // One write, so that the line stays whole beside other threads' output.
    std::cerr << "padLink: " + path + " did not take the line settings: asked for " +
                     describeLine(speed, sizeFlag) + ", the device runs at " +
                     describeLine(cfgetospeed(&actual), actual.c_cflag & CSIZE) + "\n"
              << std::flush;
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
    return openNode(path, settings, true);
}

bool SerialPort::openNode(const std::string& path, const OpenOptions& settings, bool reportFailure)
{
    if (path != devicePath)
        devicePath = path;
    if (settings != options)
        options = settings;

    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fd = -1;
        if (reportFailure)
            std::cout << "open port is failed, address: " << path << "\n" << std::flush;
        return false;
    }
    std::cout << "open port ok\n" << std::flush;

    termios record{};
    termiosOptions(record, settings);
    tcsetattr(fd, TCSANOW, &record);
    reportRefusedSettings(fd, path, options.speed, charSizeFlag(settings.charSize));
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
    for (const RateSpeed& entry : kStandardRates)
        if (entry.rate == rate)
            return entry.speed;
    return SerialPort::Baud0;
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
