// What the emulated device looks like to the host: its descriptors, the umockdev record that makes
// it appear in the testbed's sysfs, and the answers to standard control requests on endpoint 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/usb/z31usb.h"
#include "sim/usbemu/usb_emulator.h"

namespace z31sim::usbemu {

inline constexpr std::uint8_t kBulkOut = 0x01;
inline constexpr std::uint8_t kBulkIn = 0x81;
inline constexpr int kBusNumber = 1;
inline constexpr std::size_t kSetupSize = 8;

// USB 2.0, one configuration with one interface holding the shape's endpoints (for the Z31: vendor
// class, bulk OUT 0x01 and bulk IN 0x81): the device descriptor followed by the whole
// configuration descriptor.
Bytes Descriptors(std::uint16_t vendor, std::uint16_t product, const DeviceShape& shape);

// "/dev/bus/usb/001/NNN".
std::string DevNodePath(int devnum);
// The device's folder in the testbed's sysfs.
std::string SysfsPath();

// The umockdev record of the device at address `devnum` on bus 1, without a device node (the
// emulator makes its own, see poll_gate.h).
std::string SysfsRecord(std::uint16_t vendor, std::uint16_t product, int devnum,
                        const DeviceShape& shape);

// The data stage of a standard IN request on endpoint 0 (`setup` is the 8-byte setup packet),
// cut to wLength; nullopt for a request the device stalls. OUT requests it accepts (SET_
// CONFIGURATION 1, SET_INTERFACE 0/0, CLEAR_FEATURE) give an empty data stage.
std::optional<Bytes> AnswerControl(std::span<const std::uint8_t> setup, std::uint16_t vendor,
                                   std::uint16_t product, const DeviceShape& shape);

}  // namespace z31sim::usbemu
