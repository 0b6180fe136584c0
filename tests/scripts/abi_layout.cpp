// SPDX-License-Identifier: MIT
// Prints the layout of the library's public types: sizes, alignments, member
// offsets and enumerator values. These follow the platform's C++ ABI, so
// every compiler gives the same lines for an unchanged interface; the ABI
// check compares them with the baseline's where it cannot compare abidiff's
// full report (another compiler or libabigail wrote the baseline).
// Compiled by tests/scripts/abi_check.sh against the headers it checks.
#include <cstddef>
#include <cstdio>

#include "padLink/padLinkDriver.h"
#include "padLink/serialPort.h"

// Prints the argument as it is spelled in the source next to its numbers, so respelling a type
// here changes its line even when the layout is the same.
#define PRINT_TYPE(type) std::printf("size %s %zu align %zu\n", #type, sizeof(type), alignof(type))
// offsetof can name only members accessible from here, so this serves public members alone.
#define PRINT_MEMBER(type, member) std::printf("offset %s::%s %zu\n", #type, #member, offsetof(type, member))
// The cast gives printf the exact type that %lld reads, and also takes scoped enumerators, which
// do not convert by themselves.
#define PRINT_VALUE(value) std::printf("value %s %lld\n", #value, static_cast<long long>(value))

// Prints in a fixed order and judges nothing; the comparison is made elsewhere. A listed name that
// is removed from the headers stops the build. A new member needs its own line: if it fits into
// padding, neither the size nor the other offsets change.
int main()
{
    // SerialPort's own members are private: its size and alignment carry them.
    PRINT_TYPE(SerialPort);
    PRINT_TYPE(SerialPort::OpenOptions);
    // Offsets catch what the size cannot: two 4-byte members that trade places leave the size
    // alone, but their offsets swap.
    PRINT_MEMBER(SerialPort::OpenOptions, openOnConstruct);
    PRINT_MEMBER(SerialPort::OpenOptions, speed);
    PRINT_MEMBER(SerialPort::OpenOptions, charSize);
    PRINT_MEMBER(SerialPort::OpenOptions, stopBitMode);
    PRINT_MEMBER(SerialPort::OpenOptions, parity);
    PRINT_MEMBER(SerialPort::OpenOptions, softFlowOutput);
    PRINT_MEMBER(SerialPort::OpenOptions, softFlowInput);
    PRINT_MEMBER(SerialPort::OpenOptions, restartOnAnyChar);
    PRINT_MEMBER(SerialPort::OpenOptions, minReadChars);
    PRINT_MEMBER(SerialPort::OpenOptions, readTimeoutTenths);
    // The size of an enumeration is that of its underlying type, so going from a 4-byte to a
    // 1-byte type shows here even if no value changes.
    PRINT_TYPE(SerialPort::BaudRate);
    PRINT_TYPE(SerialPort::CharSize);
    PRINT_TYPE(SerialPort::StopBitMode);
    PRINT_TYPE(SerialPort::ParityMode);
    PRINT_TYPE(RecvDataHandler);
    // decltype takes the type of a declared variable without using the variable, so these lines
    // need its declaration only.
    PRINT_TYPE(decltype(baudRateMap));
    PRINT_TYPE(decltype(m_ttyPortPtr));
    PRINT_TYPE(decltype(m_serialName));
    PRINT_TYPE(decltype(m_loop));
    PRINT_TYPE(LinkEvent);
    // An event's members are listed one by one, because code built against an older header reads
    // them at the offsets it was compiled with.
    PRINT_MEMBER(LinkEvent, kind);
    PRINT_MEMBER(LinkEvent, path);
    PRINT_MEMBER(LinkEvent, detail);
    PRINT_MEMBER(LinkEvent, error);
    PRINT_MEMBER(LinkEvent, reason);
    PRINT_MEMBER(LinkEvent, device);
    PRINT_MEMBER(LinkEvent, found);
    PRINT_MEMBER(LinkEvent, holders);
    PRINT_MEMBER(LinkEvent, session);
    PRINT_MEMBER(LinkEvent, sessionCommand);
    PRINT_MEMBER(LinkEvent, insteadOf);
    PRINT_MEMBER(LinkEvent, speedKept);
    PRINT_MEMBER(LinkEvent, dataBitsKept);
    PRINT_MEMBER(LinkEvent, message);
    PRINT_TYPE(LinkEventKind);
    PRINT_TYPE(LinkWaitReason);
    PRINT_TYPE(LinkEventHandler);
    PRINT_TYPE(LinkMessages);
    PRINT_TYPE(LinkMessageLevel);
    PRINT_TYPE(LinkMessageSink);

    using S = SerialPort;
    // The first entry spells out std::pair to fix the element type; the braces after it follow
    // that type. Name and value are written separately, so nothing but care keeps them in step:
    // {"Baud50", S::Baud75} would compile and print a wrong line.
    for (const auto& [name, value] : {
             std::pair{"Baud0", S::Baud0}, {"Baud50", S::Baud50}, {"Baud75", S::Baud75},
             {"Baud110", S::Baud110}, {"Baud134", S::Baud134}, {"Baud150", S::Baud150},
             {"Baud200", S::Baud200}, {"Baud300", S::Baud300}, {"Baud600", S::Baud600},
             {"Baud1200", S::Baud1200}, {"Baud1800", S::Baud1800}, {"Baud2400", S::Baud2400},
             {"Baud4800", S::Baud4800}, {"Baud9600", S::Baud9600}, {"Baud19200", S::Baud19200},
             {"Baud38400", S::Baud38400}, {"Baud57600", S::Baud57600}, {"Baud115200", S::Baud115200},
             {"Baud230400", S::Baud230400}, {"Baud460800", S::Baud460800}, {"Baud500000", S::Baud500000},
             {"Baud576000", S::Baud576000}, {"Baud921600", S::Baud921600}, {"Baud1000000", S::Baud1000000},
             {"Baud1152000", S::Baud1152000}, {"Baud1500000", S::Baud1500000},
             {"Baud2000000", S::Baud2000000}, {"Baud2500000", S::Baud2500000},
             {"Baud3000000", S::Baud3000000}, {"Baud3500000", S::Baud3500000},
             {"Baud4000000", S::Baud4000000}})
        std::printf("value SerialPort::%s %u\n", name, static_cast<unsigned>(value));
    // Values are compiled into the programs that use them, and a changed one leaves sizes and
    // offsets as they were, so each is printed.
    PRINT_VALUE(SerialPort::CharSize5);
    PRINT_VALUE(SerialPort::CharSize6);
    PRINT_VALUE(SerialPort::CharSize7);
    PRINT_VALUE(SerialPort::CharSize8);
    PRINT_VALUE(SerialPort::OneStopBit);
    PRINT_VALUE(SerialPort::TwoStopBits);
    PRINT_VALUE(SerialPort::ParityNone);
    PRINT_VALUE(SerialPort::ParityEven);
    PRINT_VALUE(SerialPort::ParityOdd);
    PRINT_VALUE(LinkEventKind::opened);
    PRINT_VALUE(LinkEventKind::lost);
    PRINT_VALUE(LinkEventKind::waiting);
    PRINT_VALUE(LinkEventKind::settingsNotTaken);
    PRINT_VALUE(LinkEventKind::stopped);
    // Where enumerators are numbered by position, one inserted before "held" moves it and those
    // after it up by one, and several lines change at once.
    PRINT_VALUE(LinkWaitReason::none);
    PRINT_VALUE(LinkWaitReason::absent);
    PRINT_VALUE(LinkWaitReason::doesNotOpen);
    PRINT_VALUE(LinkWaitReason::held);
    PRINT_VALUE(LinkWaitReason::anotherDevice);
    PRINT_VALUE(LinkWaitReason::sessionTerminal);
    PRINT_VALUE(LinkWaitReason::twin);
    PRINT_VALUE(LinkWaitReason::renamed);
    PRINT_VALUE(LinkMessages::standardOutput);
    PRINT_VALUE(LinkMessages::standardError);
    PRINT_VALUE(LinkMessages::none);
    PRINT_VALUE(LinkMessageLevel::trace);
    PRINT_VALUE(LinkMessageLevel::info);
    PRINT_VALUE(LinkMessageLevel::warning);
    PRINT_VALUE(LinkMessageLevel::error);
    return 0;
}
