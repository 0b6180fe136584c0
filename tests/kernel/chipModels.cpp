// SPDX-License-Identifier: MIT
#include "chipModels.h"

#include <array>
#include <cstdio>
#include <map>
#include <sstream>

namespace usbchip {

namespace {

constexpr uint8_t kVendorClass = 0xff;
constexpr uint8_t kReadVendorDevice = USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE;       // 0xc0
constexpr uint8_t kWriteVendorDevice = USB_DIR_OUT | USB_TYPE_VENDOR | USB_RECIP_DEVICE;     // 0x40
constexpr uint8_t kReadVendorInterface = USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE; // 0xc1
constexpr uint8_t kReadClassInterface = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;   // 0xa1

uint16_t value(const usb_ctrlrequest& request)
{
    return le16toh(request.wValue);
}
uint16_t index(const usb_ctrlrequest& request)
{
    return le16toh(request.wIndex);
}

// `bytes` cut or padded with zeros to what the request asked for, as a chip
// sends no more than wLength.
std::vector<uint8_t> fitted(std::vector<uint8_t> bytes, const usb_ctrlrequest& request)
{
    bytes.resize(le16toh(request.wLength), 0);
    return bytes;
}

uint32_t littleEndian32(const std::vector<uint8_t>& bytes, size_t at)
{
    if (bytes.size() < at + 4)
        return 0;
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

std::string settingsLine(unsigned baud, unsigned dataBits, const std::string& parity, const std::string& stopBits,
                         const std::string& flow)
{
    std::ostringstream line;
    line << "baud=" << baud << " data=" << dataBits << " parity=" << parity << " stop=" << stopBits
         << " flow=" << flow;
    return line.str();
}

// A CH340 (driver ch341), as a CH340G of version 0x31 answers: vendor
// requests to the device read and write pairs of registers; the baud rate is
// a prescaler (register 0x12) and a divisor (0x13) of 48 MHz, the line
// control register 0x18 holds word length, parity and stop bits.
class Ch340 : public ChipModel {
public:
    Ch340()
    {
        // Modem status (0x06, 0x07) reads inverted: all lines inactive.
        registers_[0x06] = 0xff;
        registers_[0x07] = 0xff;
    }

    InterfaceShape shape() const override
    {
        return {kVendorClass, 0x01, 0x02,
                {{EndpointKind::BulkIn, 32}, {EndpointKind::BulkOut, 32}, {EndpointKind::InterruptIn, 8}}};
    }

    std::optional<std::vector<uint8_t>> answer(const usb_ctrlrequest& request) override
    {
        if (request.bRequestType != kReadVendorDevice)
            return std::nullopt;
        switch (request.bRequest) {
        case kReadVersion:
            return fitted({kVersion, 0x00}, request);
        case kReadRegisters:
            return fitted({registers_[value(request) & 0xff], registers_[value(request) >> 8]}, request);
        default:
            return std::nullopt;
        }
    }

    void take(const usb_ctrlrequest& request, const std::vector<uint8_t>&) override
    {
        if (request.bRequestType != kWriteVendorDevice)
            return;
        if (request.bRequest == kWriteRegisters) {
            registers_[value(request) & 0xff] = static_cast<uint8_t>(index(request));
            registers_[value(request) >> 8] = static_cast<uint8_t>(index(request) >> 8);
            configured_ = true;
        }
    }

    std::string lineSettings() const override
    {
        if (!configured_)
            return "";
        const uint8_t prescaler = registers_[0x12], lcr = registers_[0x18];
        const unsigned ps = prescaler & 0x03, fact = (prescaler >> 2) & 0x01;
        const unsigned divisor = 0x100 - registers_[0x13];
        const unsigned clockDivider = 1u << (12 - 3 * ps - fact);
        const unsigned baud = divisor == 0 ? 0 : 48000000 / (clockDivider * divisor);
        std::string parity = "none";
        if (lcr & 0x08)
            parity = (lcr & 0x20) ? ((lcr & 0x10) ? "space" : "mark") : ((lcr & 0x10) ? "even" : "odd");
        // The CH340 has no flow control of its own that its driver sets.
        return settingsLine(baud, 5 + (lcr & 0x03), parity, (lcr & 0x04) ? "2" : "1", "none");
    }

private:
    static constexpr uint8_t kReadVersion = 0x5f, kReadRegisters = 0x95, kWriteRegisters = 0x9a;
    static constexpr uint8_t kVersion = 0x31;
    std::array<uint8_t, 256> registers_{};
    bool configured_ = false;
};

// A CP210x (driver cp210x): requests to the interface set and get the UART's
// state, as the chip's published programming guide lays them out; a vendor
// request to the device tells the part number, which sets the fastest rate
// the driver asks for.
class Cp210x : public ChipModel {
public:
    explicit Cp210x(uint8_t partNumber) : partNumber_(partNumber) {}

    InterfaceShape shape() const override
    {
        return {kVendorClass, 0x00, 0x00, {{EndpointKind::BulkIn, 64}, {EndpointKind::BulkOut, 64}}};
    }

    std::optional<std::vector<uint8_t>> answer(const usb_ctrlrequest& request) override
    {
        if (request.bRequestType == kReadVendorDevice && request.bRequest == kVendorSpecific) {
            if (value(request) == kGetPartNumber)
                return fitted({partNumber_}, request);
            return std::nullopt;
        }
        if (request.bRequestType != kReadVendorInterface)
            return std::nullopt;
        // GET_FLOW, GET_LINE_CTL, GET_BAUDRATE and the rest read back what
        // their SET_ wrote; the status requests read zeros (nothing pending,
        // no errors, no modem line raised).
        const auto written = blocks_.find(request.bRequest);
        return fitted(written == blocks_.end() ? std::vector<uint8_t>{} : written->second, request);
    }

    void take(const usb_ctrlrequest& request, const std::vector<uint8_t>& data) override
    {
        if ((request.bRequestType & ~USB_DIR_IN) != (kReadVendorInterface & ~USB_DIR_IN))
            return;
        const uint16_t word = value(request);
        switch (request.bRequest) {
        case kSetBaudRate:
            blocks_[kGetBaudRate] = data;
            break;
        case kSetLineControl:
            blocks_[kGetLineControl] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
            break;
        case kSetFlow:
            blocks_[kGetFlow] = data;
            break;
        default:
            break;
        }
    }

    std::string lineSettings() const override
    {
        const auto baud = blocks_.find(kGetBaudRate), line = blocks_.find(kGetLineControl),
                   flow = blocks_.find(kGetFlow);
        if (baud == blocks_.end() || line == blocks_.end() || flow == blocks_.end())
            return "";
        const uint16_t bits = static_cast<uint16_t>(line->second[0] | line->second[1] << 8);
        static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
        static const char* const kStop[] = {"1", "1.5", "2"};
        const unsigned parity = (bits >> 4) & 0x0f, stop = bits & 0x0f;
        const uint32_t handshake = littleEndian32(flow->second, 0), replace = littleEndian32(flow->second, 4);
        std::string flowControl = "none";
        if ((handshake & kCtsHandshake) || (replace & kRtsMask) == kRtsFlowControl)
            flowControl = "rtscts";
        else if (replace & (kAutoTransmit | kAutoReceive))
            flowControl = "xonxoff";
        return settingsLine(littleEndian32(baud->second, 0), (bits >> 8) & 0x0f, parity < 5 ? kParity[parity] : "?",
                            stop < 3 ? kStop[stop] : "?", flowControl);
    }

private:
    static constexpr uint8_t kSetLineControl = 0x03, kGetLineControl = 0x04, kSetFlow = 0x13, kGetFlow = 0x14,
                             kGetBaudRate = 0x1d, kSetBaudRate = 0x1e, kVendorSpecific = 0xff;
    static constexpr uint16_t kGetPartNumber = 0x370b;
    static constexpr uint32_t kCtsHandshake = 0x08, kRtsMask = 0xc0, kRtsFlowControl = 0x80, kAutoTransmit = 0x01,
                              kAutoReceive = 0x02;
    const uint8_t partNumber_;
    std::map<uint8_t, std::vector<uint8_t>> blocks_;
};

// A PL2303TA (driver pl2303; a device of release 3.00 that answers the HX
// status read): CDC-like class requests set and get the line coding, whose
// baud rate the driver gives as a divisor for rates the chip does not take
// directly; vendor requests read and write registers, register 0's high bits
// being flow control.
class Pl2303 : public ChipModel {
public:
    InterfaceShape shape() const override
    {
        return {kVendorClass, 0x00, 0x00,
                {{EndpointKind::InterruptIn, 10}, {EndpointKind::BulkOut, 64}, {EndpointKind::BulkIn, 64}}};
    }

    std::optional<std::vector<uint8_t>> answer(const usb_ctrlrequest& request) override
    {
        if (request.bRequestType == kReadClassInterface && request.bRequest == kGetLine)
            return fitted(lineCoding_, request);
        if (request.bRequestType == kReadVendorDevice && request.bRequest == kVendorRead)
            return fitted({registers_[static_cast<uint8_t>(value(request) & 0x7f)]}, request);
        return std::nullopt;
    }

    void take(const usb_ctrlrequest& request, const std::vector<uint8_t>& data) override
    {
        if (request.bRequestType == (USB_TYPE_CLASS | USB_RECIP_INTERFACE) && request.bRequest == kSetLine &&
            data.size() == 7) {
            lineCoding_ = data;
            lineSet_ = true;
        } else if (request.bRequestType == kWriteVendorDevice && request.bRequest == kVendorWrite &&
                   value(request) < 0x80) {
            registers_[static_cast<uint8_t>(value(request))] = static_cast<uint8_t>(index(request));
        }
    }

    std::string lineSettings() const override
    {
        if (!lineSet_)
            return "";
        static const char* const kStop[] = {"1", "1.5", "2"};
        static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
        const uint8_t stop = lineCoding_[4], parity = lineCoding_[5];
        std::string flow = "none";
        switch (registers_[0] & 0xf0) {
        case 0x40:
        case 0x60:
            flow = "rtscts";
            break;
        case 0xc0:
            flow = "xonxoff";
            break;
        default:
            break;
        }
        return settingsLine(baud(), lineCoding_[6], parity < 5 ? kParity[parity] : "?", stop < 3 ? kStop[stop] : "?",
                            flow);
    }

private:
    // The rate as given directly, or as the TA's divisor (bit 31 set):
    // 12 MHz * 32 / (mantissa * 2^exponent), the mantissa in bits 0-10, the
    // exponent's high bits in 13-15 and its low bit in 16.
    unsigned baud() const
    {
        const uint32_t word = littleEndian32(lineCoding_, 0);
        if (!(word & 0x80000000u))
            return word;
        const unsigned mantissa = word & 0x7ff;
        const unsigned exponent = ((word >> 12) & 0x0e) | ((word >> 16) & 0x01);
        return mantissa == 0 ? 0 : (12000000u * 32 / mantissa) >> exponent;
    }

    static constexpr uint8_t kSetLine = 0x20, kGetLine = 0x21, kVendorRead = 0x01, kVendorWrite = 0x01;
    // 9600 baud, 1 stop bit, no parity, 8 data bits until the driver sets it.
    std::vector<uint8_t> lineCoding_{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
    bool lineSet_ = false;
    std::array<uint8_t, 128> registers_{};
};

} // namespace

std::unique_ptr<ChipModel> makeChipModel(const std::string& kind)
{
    if (kind == "ch341")
        return std::make_unique<Ch340>();
    if (kind == "cp2102")
        return std::make_unique<Cp210x>(0x02);
    if (kind == "cp2101")
        return std::make_unique<Cp210x>(0x01);
    if (kind == "pl2303")
        return std::make_unique<Pl2303>();
    return nullptr;
}

std::string describeRequest(const usb_ctrlrequest& request, const std::vector<uint8_t>& data, bool stalled)
{
    char head[64];
    std::snprintf(head, sizeof head, "%02x %02x %04x %04x %u %s", request.bRequestType, request.bRequest,
                  le16toh(request.wValue), le16toh(request.wIndex), le16toh(request.wLength),
                  stalled ? "stall" : (request.bRequestType & USB_DIR_IN) ? "<" : ">");
    std::string line = head;
    for (const uint8_t byte : data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", byte);
        line += hex;
    }
    return line;
}

} // namespace usbchip
