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

struct InPump;  // an IN pipe's pump as the handle's other pipes see it (pipe_pump.cpp)

// The claimed interface of the device the pipes use. Released, with the kernel driver given
// back, and closed when the last pipe that holds it has ended.
struct ClaimedDevice {
    libusb_device_handle* handle = nullptr;
    libusb_device* device = nullptr;  // the libusb device it was opened from (not referenced)
    int interface_number = 0;
    std::uint8_t out_endpoint = 0;
    std::uint8_t in_endpoint = 0;
    std::size_t in_packet_size = 0;  // wMaxPacketSize of the IN endpoint
    bool reattach_driver = false;
    // Set when the device has gone; every pipe on it then ends. Shared with the bridge, whose
    // hotplug callback sets it on the event thread; a pump that sees LIBUSB_ERROR_NO_DEVICE sets
    // it too. Stores release, loads acquire.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

    // The IN pipes' pumps on this handle, each with its pending transfer (pipe_pump.cpp), so that
    // a new pipe can cancel the transfer of one whose caller has closed before the device's next
    // answer lands in it. Guarded by in_mutex; in_changed is notified when a pump ends.
    std::mutex in_mutex;
    std::condition_variable in_changed;
    std::vector<std::shared_ptr<InPump>> in_pumps;
    libusb_context* context = nullptr;  // for the pumps' event handling

    bool Gone() const { return gone->load(std::memory_order_acquire); }
    void SetGone() const { gone->store(true, std::memory_order_release); }

    ClaimedDevice() = default;
    ClaimedDevice(const ClaimedDevice&) = delete;
    ClaimedDevice& operator=(const ClaimedDevice&) = delete;
    ~ClaimedDevice();
};

class UsbBridge {
public:
    // The process's bridge, made at the first call. Never destroyed: pump threads and the event
    // thread may outlive any caller, and the library is never unloaded (linked with -z nodelete).
    static UsbBridge& Instance();

    // True when a device of the current choice is attached. Re-reads PIPEBRIDGE_DEVICE first.
    bool Present();
    // The claimed device for a new pipe: the open one if a pipe holds it, else the first matching
    // device opened and its interface claimed. Null with errno set (ENODEV: none attached or it
    // lacks the endpoints; EACCES: no permission; EBUSY: another program holds the interface;
    // EIO: anything else).
    std::shared_ptr<ClaimedDevice> Claim();

private:
    UsbBridge() = default;
    bool EnsureStarted();
    void UpdateChoice();
    void Register();
    // The attached devices of the current choice, oldest first, each referenced for the caller:
    // the hotplug list, or without hotplug a fresh enumeration. Called under start_mutex_.
    std::vector<libusb_device*> Candidates();
    static int HotplugCallback(libusb_context* ctx, libusb_device* device,
                               libusb_hotplug_event event, void* self);
    std::shared_ptr<ClaimedDevice> Open(libusb_device* device, int interface_number);

    // Start-up, the choice and every open or release of the handle: guarded by start_mutex_,
    // which is taken before devices_mutex_ and never by the hotplug callback. Recursive because
    // dropping the last reference to a claimed device releases it under this lock, and that may
    // happen while Claim holds it.
    std::recursive_mutex start_mutex_;
    // Told, under start_mutex_, each time a claimed device has been released.
    std::condition_variable_any released_;
    // Claimed devices made and not yet released; a weak reference to one expires before its
    // release runs.
    std::size_t unreleased_ = 0;
    libusb_context* context_ = nullptr;
    bool started_ = false;
    bool hotplug_ = false;
    std::string env_seen_;  // PIPEBRIDGE_DEVICE as last read
    bool env_seen_set_ = false;
    ChoiceResult choice_;
    libusb_hotplug_callback_handle callback_ = 0;
    bool callback_registered_ = false;
    std::thread events_;

    // Attached matching devices, oldest first, each referenced; the claimed handle while a pipe
    // holds it, with its device and gone flag for the callback (which never touches the claimed
    // device itself, so its release never runs on the event thread). Guarded by devices_mutex_.
    std::mutex devices_mutex_;
    std::vector<libusb_device*> attached_;
    std::weak_ptr<ClaimedDevice> claimed_;
    libusb_device* claimed_device_ = nullptr;
    std::shared_ptr<std::atomic<bool>> claimed_gone_;
    // Mirrors !attached_.empty() for the lock-free presence probe (release on store, acquire on
    // load).
    std::atomic<bool> present_{false};
};

}  // namespace pipebridge
