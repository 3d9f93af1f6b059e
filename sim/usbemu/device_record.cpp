/*
 * Builds the emulated device's identity from its vendor, product and DeviceShape. The result is
 * one byte string: the device descriptor followed by the full configuration descriptor. The
 * umockdev sysfs record embeds that string as hex, and AnswerControl slices it to answer
 * GET_DESCRIPTOR. The shape decides whether there is an OUT endpoint, whether the endpoints are
 * bulk or interrupt, the packet size, the interface class and the reported speed. AnswerControl
 * handles standard requests only and gives nullopt, a stall, for anything else.
 */
#include "sim/usbemu/device_record.h"

#include <cstdio>

namespace z31sim::usbemu {
namespace {

constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kSetInterface = 0x0b;
constexpr std::uint8_t kDescDevice = 1;
constexpr std::uint8_t kDescConfig = 2;
constexpr std::size_t kDeviceDescSize = 18;

std::uint8_t Lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xff); }
std::uint8_t Hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xff); }

// Cut to wLength: a host asking for fewer bytes gets the first ones, and one asking for more gets
// all there is.
Bytes Cut(Bytes data, std::size_t length) {
    if (data.size() > length) data.resize(length);
    return data;
}

}  // namespace

Bytes Descriptors(std::uint16_t vendor, std::uint16_t product, const DeviceShape& shape) {
    const unsigned packet = static_cast<unsigned>(shape.PacketSize());
    // Every layout other than kBulkInOnly has an OUT endpoint.
    const bool out = shape.layout != EndpointLayout::kBulkInOnly;
    // In the endpoint attributes 3 is interrupt and 2 is bulk. Interrupt endpoints get a polling
    // interval of 1, bulk ones 0.
    const std::uint8_t type = shape.layout == EndpointLayout::kInterruptOutIn ? 3 : 2;
    const std::uint8_t interval = type == 3 ? 1 : 0;
    const unsigned endpoints = out ? 2 : 1;
    // wTotalLength is 9 bytes each for the configuration and interface descriptors plus 7 per
    // endpoint, e.g. two endpoints give 9 + 9 + 14 = 32.
    const unsigned total = 9 + 9 + 7 * endpoints;
    // Device: USB 2.00, class per interface, EP0 64 bytes, release 1.00, no strings.
    Bytes d = {18,         kDescDevice, 0x00,        0x02, 0,    0, 0, 64, Lo(vendor),
               Hi(vendor), Lo(product), Hi(product), 0x00, 0x01, 0, 0, 0,  1};
    // Configuration 1: one interface, bus powered, 100 mA.
    const Bytes config = {9, kDescConfig, Lo(total), Hi(total), 1, 1, 0, 0x80, 50};
    // Interface 0, alternate 0, of the shape's class.
    const Bytes interface = {
        9, 4, 0, 0, static_cast<std::uint8_t>(endpoints), shape.interface_class, 0, 0, 0};
    // The configuration descriptor comes first, then the interface, then the OUT endpoint before
    // the IN one. The first 18 bytes stay the device descriptor, which AnswerControl relies on
    // when it splits the string.
    d.insert(d.end(), config.begin(), config.end());
    d.insert(d.end(), interface.begin(), interface.end());
    if (out) {
        const Bytes ep = {7, 5, kBulkOut, type, Lo(packet), Hi(packet), interval};
        d.insert(d.end(), ep.begin(), ep.end());
    }
    const Bytes ep = {7, 5, kBulkIn, type, Lo(packet), Hi(packet), interval};
    d.insert(d.end(), ep.begin(), ep.end());
    return d;
}

std::string DevNodePath(int devnum) {
    char path[32];
    // E.g. devnum 5 gives "/dev/bus/usb/001/005".
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", kBusNumber, devnum);
    return path;
}

std::string SysfsPath() { return "/sys/devices/usb1/1-1"; }

std::string SysfsRecord(std::uint16_t vendor, std::uint16_t product, int devnum,
                        const DeviceShape& shape) {
    std::string hex;
    // Each descriptor byte becomes two lowercase hex digits, e.g. 18 gives "12".
    for (std::uint8_t b : Descriptors(vendor, product, shape)) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    char numbers[256];
    // The written "\\n" puts an escaped newline at the end of each A: value, the newline a sysfs
    // attribute file ends with. PRODUCT's 100 matches the release 1.00 in the device descriptor.
    std::snprintf(numbers, sizeof numbers,
                  "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\nA: busnum=%d\\n\n"
                  "A: devnum=%d\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n",
                  kBusNumber, devnum, vendor, product, kBusNumber, devnum, vendor, product);
    // substr(4) drops "/sys", leaving "/devices/usb1/1-1".
    return "P: " + SysfsPath().substr(4) +  // the record's paths start below /sys
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=" +
           DevNodePath(devnum) + "\n" + numbers +
           "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\nA: speed=" +
           std::string(shape.full_speed ? "12" : "480") +
           "\\n\n"
           "H: descriptors=" +
           hex + "\n";
}

std::optional<Bytes> AnswerControl(std::span<const std::uint8_t> setup, std::uint16_t vendor,
                                   std::uint16_t product, const DeviceShape& shape) {
    if (setup.size() < kSetupSize) return std::nullopt;
    const std::uint8_t type = setup[0];
    const std::uint8_t request = setup[1];
    // Setup fields are little-endian: wValue is bytes 2–3, wIndex 4–5 and wLength 6–7. E.g. a
    // configuration request has wValue 0x0200.
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned index = setup[4] | (setup[5] << 8);
    const std::size_t length = setup[6] | (setup[7] << 8);
    // Bit 7 of bmRequestType is the direction, set for device-to-host.
    const bool in = (type & 0x80) != 0;
    // Bits 5–6 are the request type, and only 0, standard, goes on.
    if ((type & 0x60) != 0) return std::nullopt;  // class and vendor requests: not understood
    if (in && request == kGetDescriptor) {
        const Bytes all = Descriptors(vendor, product, shape);
        // A device-descriptor request gets the 18 bytes whatever its index byte. A configuration
        // request must be exactly 0x0200, index 0.
        if (value >> 8 == kDescDevice) {
            return Cut(Bytes(all.begin(), all.begin() + kDeviceDescSize), length);
        }
        if (value == (kDescConfig << 8)) {
            return Cut(Bytes(all.begin() + kDeviceDescSize, all.end()), length);
        }
        return std::nullopt;  // no strings, no other configurations
    }
    // GET_STATUS answers two zero bytes for any recipient.
    if (in && request == kGetStatus) return Cut(Bytes{0, 0}, length);
    if (in && request == kGetConfiguration) return Cut(Bytes{1}, length);
    if (!in && request == kSetConfiguration && value == 1) return Bytes{};
    if (!in && request == kSetInterface && value == 0 && index == 0) return Bytes{};
    // CLEAR_FEATURE is accepted for any feature and recipient, and nothing changes here.
    if (!in && request == kClearFeature) return Bytes{};
    return std::nullopt;
}

}  // namespace z31sim::usbemu
