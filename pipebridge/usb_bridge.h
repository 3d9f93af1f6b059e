// The bridge's one libusb context for the process's life: which matching devices are attached
// (kept by a hotplug callback, so a presence probe costs no enumeration), and the one claimed
// handle that every open pipe shares.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipebridge/device_choice.h"

namespace pipebridge {

class DeviceIo;

// The claimed interface of the device the pipes use, with the two threads that serve its pipes
// (pipe_pump.h). Kept while the device stays connected; released (with a kernel driver that was
// detached given back) and closed once it has gone or another device is chosen.
struct ClaimedDevice {
    libusb_device_handle* handle = nullptr;
    libusb_device* device = nullptr;  // the libusb device it was opened from (not referenced)
    int interface_number = 0;
    std::uint8_t out_endpoint = 0;
    std::uint8_t in_endpoint = 0;
    std::size_t in_packet_size = 0;  // wMaxPacketSize of the IN endpoint
    bool reattach_driver = false;
    // Set when the device has gone; every pipe on it then ends. Shared with the bridge, whose
    // hotplug callback sets it on the event thread; a thread that sees LIBUSB_ERROR_NO_DEVICE
    // sets it too. Stores release, loads acquire.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    // The pipes' threads; ended before the interface is released.
    std::unique_ptr<DeviceIo> io;

    bool Gone() const { return gone->load(std::memory_order_acquire); }
    void SetGone() const { gone->store(true, std::memory_order_release); }

    ClaimedDevice() = default;
    ClaimedDevice(const ClaimedDevice&) = delete;
    ClaimedDevice& operator=(const ClaimedDevice&) = delete;
    ~ClaimedDevice();
};

// What a device must be before the bridge claims it: the chosen interface of the vendor class
// (0xff) with a bulk OUT and a bulk IN endpoint. Empty when `config` fits, else why not.
std::string IdentityProblem(const libusb_config_descriptor& config, int interface_number);

class UsbBridge {
public:
    // The process's bridge, made at the first call. Never destroyed: its threads and the event
    // thread may outlive any caller, and the library is never unloaded (linked with -z nodelete).
    static UsbBridge& Instance();

    // True when a device of the current choice is attached and passes the identity check (its
    // interface is ours and no kernel driver holds it, unless detach = yes). Claims nothing.
    // Re-reads PIPEBRIDGE_DEVICE and the configuration first.
    bool Present();
    // The claimed device for a new pipe: the one already claimed while it stays connected, else
    // the first matching device that passes the identity check, opened and claimed. Null with
    // errno set (ENODEV: none attached, none chosen, or none passes the check; EACCES: no
    // permission; EBUSY: another program or a kernel driver holds the interface; EIO: anything
    // else).
    std::shared_ptr<ClaimedDevice> Claim();
    // Why the last probe or claim found no device it may use (empty when it found one, or when
    // simply nothing is attached). Also written to standard error, once per distinct reason.
    std::string Reason();

private:
    UsbBridge() = default;
    bool EnsureStarted();
    void UpdateChoice();
    void Register();
    void SetReason(std::string reason);
    // Drops the claim of a device that has gone, outside devices_mutex_ (its release closes the
    // handle). Under start_mutex_.
    void DropGoneClaim();
    // The attached devices of the current choice, oldest first, each referenced for the caller:
    // the hotplug list, or without hotplug a fresh enumeration. Called under start_mutex_.
    std::vector<libusb_device*> Candidates();
    // Empty when `device` may be claimed; else why not. Opens the device to ask about a kernel
    // driver, claims nothing. Under start_mutex_.
    std::string Check(libusb_device* device);
    static int HotplugCallback(libusb_context* ctx, libusb_device* device,
                               libusb_hotplug_event event, void* self);
    std::shared_ptr<ClaimedDevice> Open(libusb_device* device, int interface_number);

    // Start-up, the choice, the held claim and every open or release of a handle: guarded by
    // start_mutex_, which is taken before devices_mutex_ and never by the hotplug callback.
    std::mutex start_mutex_;
    libusb_context* context_ = nullptr;
    bool started_ = false;
    bool hotplug_ = false;
    std::string env_seen_;  // PIPEBRIDGE_DEVICE as last read
    bool env_seen_set_ = false;
    ChoiceResult choice_;
    libusb_hotplug_callback_handle callback_ = 0;
    bool callback_registered_ = false;
    std::thread events_;
    std::shared_ptr<ClaimedDevice> held_;  // the claim, kept while the device is connected
    std::string reason_;                   // guarded by reason_mutex_
    std::string reason_told_;              // the last reason written to stderr; start_mutex_
    std::mutex reason_mutex_;

    // Attached matching devices, oldest first, each referenced; the claimed device and its gone
    // flag for the callback (which never touches the claimed device itself, so its release never
    // runs on the event thread). Guarded by devices_mutex_.
    std::mutex devices_mutex_;
    std::vector<libusb_device*> attached_;
    libusb_device* claimed_device_ = nullptr;
    std::shared_ptr<std::atomic<bool>> claimed_gone_;
    // Mirrors !attached_.empty() (release on store, acquire on load).
    std::atomic<bool> present_{false};
};

}  // namespace pipebridge
