// SPDX-License-Identifier: MIT
#pragma once
// SerialPort: one terminal device node opened raw and non-blocking.
//
// A port keeps its device path and line settings, opens the node and applies
// the settings through the terminal interface, and passes bytes straight to
// and from the descriptor: one system call per read or write, serialised by
// the port's own lock. A port closes its descriptor only in close().

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <termios.h>

#include "padLink/export.h"

class PADLINK_API SerialPort {
public:
    /// Line speed. The values are the Linux kernel's speed codes (the CBAUD
    /// field of c_cflag), whatever the C library. They equal glibc's B
    /// constants (B1000000 == Baud1000000) only before glibc 2.42; from 2.42
    /// on a speed_t is the rate itself (B1000000 == 1000000), so a BaudRate
    /// is not a speed_t there. The library translates for its own calls. A
    /// host that calls cfsetospeed itself passes the B constant of the rate
    /// (B1000000), never a BaudRate; BaudRateMake gives the BaudRate of a rate.
    enum BaudRate : uint32_t {
        Baud0 = 0, Baud50 = 1, Baud75 = 2, Baud110 = 3, Baud134 = 4, Baud150 = 5,
        Baud200 = 6, Baud300 = 7, Baud600 = 8, Baud1200 = 9, Baud1800 = 10,
        Baud2400 = 11, Baud4800 = 12, Baud9600 = 13, Baud19200 = 14, Baud38400 = 15,
        Baud57600 = 0x1001, Baud115200 = 0x1002, Baud230400 = 0x1003,
        Baud460800 = 0x1004, Baud500000 = 0x1005, Baud576000 = 0x1006,
        Baud921600 = 0x1007, Baud1000000 = 0x1008, Baud1152000 = 0x1009,
        Baud1500000 = 0x100A, Baud2000000 = 0x100B, Baud2500000 = 0x100C,
        Baud3000000 = 0x100D, Baud3500000 = 0x100E, Baud4000000 = 0x100F,
    };

    /// Data bits per character; an index into the CS5..CS8 table.
    /// Values outside 0..3 are treated as CharSize8.
    enum CharSize : int32_t { CharSize5 = 0, CharSize6 = 1, CharSize7 = 2, CharSize8 = 3 };

    /// Only TwoStopBits selects two stop bits; any other value gives one.
    enum StopBitMode : uint32_t { OneStopBit = 0, TwoStopBits = 1 };

    /// ParityOdd sets PARENB|PARODD; every other non-zero value (2 included)
    /// gives even parity.
    enum ParityMode : uint32_t { ParityNone = 0, ParityEven = 1, ParityOdd = 3 };

    /// Line settings, copied by value. Field order and widths are part of the
    /// library's binary interface.
    struct OpenOptions {
        bool openOnConstruct;      ///< the constructor opens the port at once
        BaudRate speed;            ///< input and output speed
        CharSize charSize;         ///< data bits
        StopBitMode stopBitMode;
        ParityMode parity;
        bool softFlowOutput;       ///< XON/XOFF control of output (IXON)
        bool softFlowInput;        ///< XON/XOFF control of input (IXOFF)
        bool restartOnAnyChar;     ///< any character restarts output (IXANY)
        int32_t minReadChars;      ///< c_cc[VMIN], low 8 bits
        int32_t readTimeoutTenths; ///< c_cc[VTIME] in tenths of a second, low 8 bits
    };

    /// 9600 baud, 8N1, no flow control, VMIN 0, VTIME 50, open on construct.
    static const OpenOptions defaultOptions;

    /// Copies path and settings; opens the device at once when
    /// settings.openOnConstruct is true (printing "open port ok" or the
    /// failure message), otherwise touches nothing.
    SerialPort(const std::string& devicePath, OpenOptions settings = defaultOptions);

    /// Releases the path. Does not close the descriptor: call close() first.
    ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// Opens with the stored path and settings and records the outcome in
    /// isOpen(). For a closed port.
    bool open();

    /// Stores the path and settings, opens the node (O_RDWR|O_NOCTTY|
    /// O_NONBLOCK|O_CLOEXEC) and applies the settings. Returns whether the
    /// node opened; does not change isOpen(). A terminal that does not take
    /// the requested speed or character size (a UART that cannot make the
    /// rate) is named on standard error with the settings asked for and those
    /// it kept; the result is still true.
    ///
    /// The descriptor is never 0, 1 or 2 (in a process that closed its
    /// standard streams it is moved above them) and is closed on exec, so
    /// programs the caller starts do not hold the device. The port takes no
    /// lock and does not make the device exclusive: a caller that wants the
    /// device to itself does that on its own (the link does, see
    /// padLinkDriver.h).
    bool open(const std::string& devicePath, const OpenOptions& settings);

    /// What the constructor or open() recorded. Takes no lock.
    bool isOpen() const;

    /// One non-blocking read(2) under the port's lock: bytes read, 0 at end
    /// of file, or -1 with errno (EAGAIN when nothing is waiting).
    int read(void* buffer, int length);

    /// One non-blocking write(2) under the port's lock: bytes accepted (maybe
    /// fewer than length) or -1 with errno (EAGAIN when the queue is full).
    int write(const void* data, int length);

    /// Closes the descriptor (errors ignored); the port is then closed.
    void close();

    /// Stores a new speed; an open line keeps its speed until the next open().
    void setSerialPortBaudRate(BaudRate speed);

    /// Fills `record` from the descriptor's current settings and `settings`,
    /// without applying it. Note: the speed comes from the port's stored
    /// settings (setSerialPortBaudRate, the last open), not from `settings`;
    /// every other field comes from `settings`. open() stores `settings`
    /// first, so there the two agree. CREAD and CLOCAL stay as the device
    /// had them (the link sets both on its own line).
    void termiosOptions(termios& record, const OpenOptions& settings);

    /// The BaudRate (the kernel's speed code) of an exact standard rate;
    /// Baud0 for any other value (0 included).
    static BaudRate BaudRateMake(unsigned long rate);

    /// Names (without "/dev/") of the entries of /dev that begin with "tty",
    /// in directory order. Empty when /dev cannot be read.
    static std::vector<std::string> list();

private:
    friend struct SerialPortAccess; // the link driver's reopening and line control
    struct OpenSteps;               // what is printed and claimed; defined inside the library

    // Opens and configures as open(path, settings) does, printing and
    // claiming the device as `steps` say. Internal to the library.
    __attribute__((visibility("hidden"))) bool openNode(const std::string& path, const OpenOptions& settings,
                                                        const OpenSteps& steps);

    std::string devicePath;
    OpenOptions options;
    int fd = -1;
    bool opened = false;
    std::mutex ioMutex;
};

/// True when all ten fields are equal.
PADLINK_API bool operator==(const SerialPort::OpenOptions& a, const SerialPort::OpenOptions& b);
/// Negation of operator==.
PADLINK_API bool operator!=(const SerialPort::OpenOptions& a, const SerialPort::OpenOptions& b);
