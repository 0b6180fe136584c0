// SPDX-License-Identifier: MIT
#pragma once
// USB serial chips as their Linux drivers (ch341, cp210x, pl2303) meet them:
// the interface and endpoints each driver binds to, and the answers to the
// control requests each driver sends, written from the drivers' sources and
// the chips' data sheets. A model keeps the registers the driver writes and
// reads them back as the chip would, and tells the line settings they stand
// for, so that a test sees what the chip was asked for.

#include <linux/usb/ch9.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbchip {

// The endpoints of the chip's one interface, in the order FunctionFS numbers
// their files (ep1, ep2, ...).
enum class EndpointKind { BulkIn, BulkOut, InterruptIn };

struct Endpoint {
    EndpointKind kind;
    uint16_t fullSpeedPacket;
};

struct InterfaceShape {
    uint8_t interfaceClass, interfaceSubClass, interfaceProtocol;
    std::vector<Endpoint> endpoints;
};

class ChipModel {
public:
    virtual ~ChipModel() = default;

    virtual InterfaceShape shape() const = 0;
    // The answer to a request that reads (device to host): its bytes, or
    // nothing when the chip stalls the request.
    virtual std::optional<std::vector<uint8_t>> answer(const usb_ctrlrequest& request) = 0;
    // A request that writes, with its data stage.
    virtual void take(const usb_ctrlrequest& request, const std::vector<uint8_t>& data) = 0;
    // The line the registers set, as "baud=B data=D parity=P stop=S flow=F";
    // empty while the driver has not set it.
    virtual std::string lineSettings() const = 0;
};

// KIND: ch341 (a CH340), cp2102, cp2101, pl2303 (a PL2303TA); nullptr for
// another name.
std::unique_ptr<ChipModel> makeChipModel(const std::string& kind);

// A request with the data of either stage, one line, as hex:
// "c0 5f 0000 0000 2 < 31 00" (read) or "40 9a 1312 fa83 0 >" (write).
std::string describeRequest(const usb_ctrlrequest& request, const std::vector<uint8_t>& data, bool stalled);

} // namespace usbchip
