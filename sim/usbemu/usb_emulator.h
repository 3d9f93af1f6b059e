// The Z31 as a USB device that a real libusb reaches: a umockdev testbed with one emulated
// device whose usbfs requests (URBs, claims, driver queries) are answered by this process. The
// device answers exactly as the socket simulator does (sim/usb/device_data.h).
//
// Every process that is to see the device must run with libumockdev-preload.so.0 loaded before
// libc (linked first, or LD_PRELOAD) and UMOCKDEV_DIR=RootDir(); see sim/usbemu/README.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb/z31usb.h"

namespace z31sim::usbemu {

// What kind of device is on the bus; a new shape takes effect at the next Plug (another device
// plugged in, possibly a different gadget that shares the vendor and product ids).
enum class EndpointLayout {
    kBulkOutIn,       // bulk OUT 0x01 and bulk IN 0x81: the Z31
    kBulkInOnly,      // bulk IN 0x81 alone
    kInterruptOutIn,  // interrupt OUT 0x01 and interrupt IN 0x81
};

struct DeviceShape {
    // Full speed: 64-byte packets on the bulk endpoints; high speed: 512.
    bool full_speed = false;
    // A reply whose length is a whole number of packets is followed by a zero-length packet, so
    // that it ends an IN transfer larger than itself. Without it, such a reply runs on into the
    // next one, as on a real device that does not send one.
    bool zlp_after_full_packet = true;
    std::uint8_t interface_class = 0xff;
    EndpointLayout layout = EndpointLayout::kBulkOutIn;
    // A kernel driver is bound to interface 0: claiming fails with EBUSY until it is detached.
    bool driver_bound = false;

    std::size_t PacketSize() const { return full_speed ? 64 : 512; }
    friend bool operator==(const DeviceShape&, const DeviceShape&) = default;
};

struct EmulatorOptions {
    std::uint16_t vendor = 0x1209;
    std::uint16_t product = 0x0001;
    bool plugged = true;
    // A database stream ends when no OUT transfer came for this long (there is no "close" on
    // USB; the writer paces its blocks 100 ms apart).
    std::chrono::milliseconds stream_gap{1000};
    DeviceShape shape{};
};

// How often the host did each of these since the emulator was made.
struct UsbCounts {
    std::size_t claims = 0;    // successful CLAIMINTERFACE
    std::size_t releases = 0;  // successful RELEASEINTERFACE
    std::size_t submits = 0;   // accepted SUBMITURB (bulk and control)
    std::size_t discards = 0;  // DISCARDURB that found its URB
    std::size_t detaches = 0;  // kernel driver detached by the host
    std::size_t halts = 0;     // URBs failed with a STALL
    std::size_t clear_halts = 0;
};

// Every member may be called from any thread at any time.
class UsbEmulator {
public:
    // Creates the testbed (which sets UMOCKDEV_DIR in this process's environment: make the
    // emulator before libusb_init in this process) and, if `options.plugged`, the device.
    // Throws std::runtime_error when the testbed cannot be set up.
    explicit UsbEmulator(EmulatorOptions options = {});
    // Fails whatever URBs are still pending and removes the testbed folder.
    ~UsbEmulator();
    UsbEmulator(const UsbEmulator&) = delete;
    UsbEmulator& operator=(const UsbEmulator&) = delete;

    // The testbed root: UMOCKDEV_DIR for child processes.
    std::string RootDir() const;

    // A device appears at a new address on bus 1 (an "add" uevent), as after a real re-plug. No
    // effect while plugged.
    void Plug();
    // The device that the next Plug brings; Reshape unplugs (if plugged) and plugs it at once.
    void SetShape(const DeviceShape& shape);
    DeviceShape Shape() const;
    void Reshape(const DeviceShape& shape);
    // Whether a kernel driver is bound to the interface now (the shape's, until detached).
    bool DriverBound() const;
    // URBs in flight complete with -ENODEV, later requests on an open handle fail with ENODEV, a
    // "remove" uevent is sent and the device node disappears. No effect while unplugged.
    void Unplug();
    bool Plugged() const;
    // The device's node, e.g. "/dev/bus/usb/001/002"; empty while unplugged.
    std::string DevNode() const;

    // Device data, answered to read requests as sim/usb/README.md describes.
    void SetSettingsRecord(const SettingsRecordBytes& record);
    SettingsRecordBytes SettingsRecord() const;
    void SetUserSpeeds(const UserSpeedBytes& speeds);
    UserSpeedBytes UserSpeeds() const;
    // Stores the points and makes the claimed count their number. Throws std::invalid_argument
    // for more than 100 points.
    void SetUserPoints(const std::vector<UserPoint>& points);

    // What arrived on bulk OUT 0x01. An OUT transfer of exactly 20 bytes beginning with '$'
    // opens a database stream; every later OUT transfer belongs to it, whatever its bytes, until
    // `stream_gap` passes without one. Outside a stream each transfer is a settings frame (kept
    // in ReceivedFrames and acted on) or kept in ReceivedUnframed.
    Bytes ReceivedStream() const;
    std::vector<std::size_t> ReceivedTransferSizes() const;
    std::vector<Bytes> ReceivedFrames() const;
    std::vector<Bytes> ReceivedUnframed() const;
    std::vector<Bytes> ReceivedOut() const;  // every OUT transfer as it came, in order
    void ClearReceived();
    // False when `timeout` passes before the stream holds `bytes` bytes.
    bool WaitForStreamBytes(std::size_t bytes, std::chrono::milliseconds timeout) const;

    // One more IN transfer, handed to the next IN URB after the replies already queued.
    void QueueIn(Bytes transfer);
    // IN packets queued and not yet handed over (a reply is one or more).
    std::size_t QueuedIn() const;
    // OUT URBs submitted from now for `duration` are held: neither taken nor completed until it
    // ends (a URB the host discards meanwhile is never taken). Zero or less ends a stall at once.
    void StallOut(std::chrono::milliseconds duration);
    // Unplugs once `bytes` more OUT bytes have been taken; transfers are taken whole, so the one
    // that reaches the count is taken and every later one fails.
    void UnplugAfterOutBytes(std::size_t bytes);
    // Once the current database stream holds `bytes` bytes, OUT URBs submitted from then are held
    // for `delay` (a device busy storing what it took); an hour means it never takes them.
    void TakeLateAfterStreamBytes(std::size_t bytes, std::chrono::milliseconds delay);
    // The bulk OUT endpoint halts once `bytes` more OUT bytes have been taken: the URB that
    // crosses the count takes only its part and fails with a STALL (-EPIPE), and so does every
    // OUT URB until the host clears the halt (CLEAR_HALT), which the device then takes as usual.
    void StallOutAfterBytes(std::size_t bytes);
    // The bulk IN endpoint halts once `packets` more IN packets have been handed over: pending
    // and later IN URBs fail with a STALL until the host clears it; nothing queued is lost.
    void StallInAfterPackets(std::size_t packets);

    UsbCounts Stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace z31sim::usbemu
