#include "pipebridge/usb_bridge.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pipebridge/default_device.h"
#include "pipebridge/usb_errors.h"

namespace pipebridge {
namespace {

using Clock = std::chrono::steady_clock;

// A failed libusb_init is tried again at most this often, so probes stay cheap without USB.
constexpr auto kInitRetry = std::chrono::seconds(1);

bool Matches(libusb_device* device, const DeviceChoice& choice) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    return descriptor.idVendor == choice.vendor && descriptor.idProduct == choice.product;
}

// The interface's first bulk OUT and first bulk IN endpoint, in descriptor order.
bool FindEndpoints(libusb_device* device, ClaimedDevice& claimed) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        if (setting.bInterfaceNumber != claimed.interface_number) continue;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) != 0;
            if (in && claimed.in_endpoint == 0) {
                claimed.in_endpoint = endpoint.bEndpointAddress;
                claimed.in_packet_size = endpoint.wMaxPacketSize;
            } else if (!in && claimed.out_endpoint == 0) {
                claimed.out_endpoint = endpoint.bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return claimed.in_endpoint != 0 && claimed.out_endpoint != 0;
}

}  // namespace

ClaimedDevice::~ClaimedDevice() {
    if (handle == nullptr) return;
    libusb_release_interface(handle, interface_number);
    if (reattach_driver) libusb_attach_kernel_driver(handle, interface_number);
    libusb_close(handle);
}

UsbBridge& UsbBridge::Instance() {
    // Deliberately never destroyed: see the class comment.
    static UsbBridge* const bridge = new UsbBridge();
    return *bridge;
}

bool UsbBridge::EnsureStarted() {
    static Clock::time_point last_failure{};
    if (started_) return true;
    if (last_failure != Clock::time_point{} && Clock::now() - last_failure < kInitRetry) {
        return false;
    }
    if (libusb_init(&context_) != 0) {
        context_ = nullptr;
        last_failure = Clock::now();
        return false;
    }
    hotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (hotplug_) {
        // Hotplug callbacks run from event handling; this thread keeps it going for the process's
        // life. It wakes at least once a second and otherwise sleeps in poll.
        libusb_context* context = context_;
        events_ = std::thread([context] {
            for (;;) {
                timeval tv{1, 0};
                libusb_handle_events_timeout_completed(context, &tv, nullptr);
            }
        });
        events_.detach();
    }
    started_ = true;
    return true;
}

void UsbBridge::UpdateChoice() {
    const char* env = std::getenv(kDeviceEnv);
    const bool env_set = env != nullptr;
    if (callback_registered_ || !hotplug_) {
        if (env_set == env_seen_set_ && (!env_set || env_seen_ == env)) return;
    }
    env_seen_set_ = env_set;
    env_seen_ = env_set ? env : "";
    ChoiceResult next = ChooseDevice(env, ConfigFiles(), kDefaultDevice);
    if (!next.error.empty() && next.error != choice_.error) {
        std::fprintf(stderr, "PipeBridge: %s; no USB device is chosen\n", next.error.c_str());
    }
    choice_ = std::move(next);
    if (!hotplug_) return;

    if (callback_registered_) {
        libusb_hotplug_deregister_callback(context_, callback_);
        callback_registered_ = false;
    }
    {
        std::lock_guard lock(devices_mutex_);
        for (libusb_device* device : attached_) libusb_unref_device(device);
        attached_.clear();
        present_.store(false, std::memory_order_release);
        // Pipes of the device chosen before end; the next claim opens the new choice once they
        // have let go.
        if (claimed_gone_) claimed_gone_->store(true, std::memory_order_release);
    }
    if (choice_.device) Register();
}

void UsbBridge::Register() {
    // With ENUMERATE, libusb calls back for the devices already attached before this returns.
    const int result = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, choice_.device->vendor, choice_.device->product,
        LIBUSB_HOTPLUG_MATCH_ANY, &UsbBridge::HotplugCallback, this, &callback_);
    callback_registered_ = result == LIBUSB_SUCCESS;
}

int UsbBridge::HotplugCallback(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                               void* self) {
    auto& bridge = *static_cast<UsbBridge*>(self);
    std::lock_guard lock(bridge.devices_mutex_);
    auto& attached = bridge.attached_;
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        attached.push_back(libusb_ref_device(device));
    } else {
        for (auto it = attached.begin(); it != attached.end(); ++it) {
            if (*it != device) continue;
            libusb_unref_device(*it);
            attached.erase(it);
            break;
        }
        if (bridge.claimed_gone_ && bridge.claimed_device_ == device) {
            bridge.claimed_gone_->store(true, std::memory_order_release);
        }
    }
    bridge.present_.store(!attached.empty(), std::memory_order_release);
    return 0;
}

bool UsbBridge::Present() {
    std::lock_guard lock(start_mutex_);
    if (!EnsureStarted()) return false;
    UpdateChoice();
    if (!choice_.device) return false;
    if (hotplug_) return present_.load(std::memory_order_acquire);
    // Without hotplug support every probe enumerates.
    const std::vector<libusb_device*> found = Candidates();
    for (libusb_device* device : found) libusb_unref_device(device);
    return !found.empty();
}

std::vector<libusb_device*> UsbBridge::Candidates() {
    std::vector<libusb_device*> candidates;
    if (hotplug_) {
        std::lock_guard devices(devices_mutex_);
        for (libusb_device* d : attached_) candidates.push_back(libusb_ref_device(d));
        return candidates;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < count; ++i) {
        if (Matches(list[i], *choice_.device)) candidates.push_back(libusb_ref_device(list[i]));
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return candidates;
}

std::shared_ptr<ClaimedDevice> UsbBridge::Claim() {
    std::unique_lock lock(start_mutex_);
    if (!EnsureStarted()) {
        errno = EIO;
        return nullptr;
    }
    UpdateChoice();
    if (!choice_.device) {
        errno = ENODEV;
        return nullptr;
    }
    {
        std::lock_guard devices(devices_mutex_);
        if (auto claimed = claimed_.lock(); claimed && !claimed->Gone()) return claimed;
    }
    // A claim whose pipes are still ending holds its interface until the last one lets go, which
    // takes at most one transfer slice; so does one whose last pipe has just let go, until its
    // release gets this lock. A new claim of the same interface would be refused meanwhile.
    released_.wait_for(lock, std::chrono::seconds(1), [&] { return unreleased_ == 0; });
    // The matching devices, oldest first; the first one that opens is served.
    const std::vector<libusb_device*> candidates = Candidates();
    std::shared_ptr<ClaimedDevice> claimed;
    int first_error = ENODEV;
    for (libusb_device* device : candidates) {
        if (!claimed) {
            claimed = Open(device, choice_.device->interface_number);
            if (!claimed && first_error == ENODEV) first_error = errno;
        }
        libusb_unref_device(device);
    }
    if (!claimed) {
        errno = first_error;
        return nullptr;
    }
    std::lock_guard devices(devices_mutex_);
    claimed_ = claimed;
    claimed_device_ = claimed->device;
    claimed_gone_ = claimed->gone;
    // An unplug between the pick and now was told to nobody: tell it here.
    if (hotplug_) {
        bool still = false;
        for (libusb_device* d : attached_) still = still || d == claimed->device;
        if (!still) claimed->SetGone();
    }
    return claimed;
}

std::shared_ptr<ClaimedDevice> UsbBridge::Open(libusb_device* device, int interface_number) {
    // The handle is released under start_mutex_, so that a new claim never meets the interface
    // still held by the handle that is going.
    std::shared_ptr<ClaimedDevice> claimed(new ClaimedDevice, [this](ClaimedDevice* c) {
        std::lock_guard lock(start_mutex_);
        delete c;
        --unreleased_;
        released_.notify_all();
    });
    ++unreleased_;
    claimed->device = device;
    claimed->context = context_;
    claimed->interface_number = interface_number;
    if (!FindEndpoints(device, *claimed)) {
        errno = ENODEV;
        return nullptr;
    }
    int result = libusb_open(device, &claimed->handle);
    if (result != 0) {
        claimed->handle = nullptr;
        errno = ErrnoOf(result);
        return nullptr;
    }
    // A kernel driver on the interface is set aside and given back at release. No driver at all
    // is the usual case and not an error; neither is a platform that cannot tell.
    if (libusb_kernel_driver_active(claimed->handle, interface_number) == 1) {
        result = libusb_detach_kernel_driver(claimed->handle, interface_number);
        if (result == 0) {
            claimed->reattach_driver = true;
        } else if (result != LIBUSB_ERROR_NOT_FOUND) {
            errno = ErrnoOf(result);
            return nullptr;
        }
    }
    result = libusb_claim_interface(claimed->handle, interface_number);
    if (result != 0) {
        errno = ErrnoOf(result);
        if (claimed->reattach_driver) {
            libusb_attach_kernel_driver(claimed->handle, interface_number);
            claimed->reattach_driver = false;
        }
        libusb_close(claimed->handle);
        claimed->handle = nullptr;
        return nullptr;
    }
    return claimed;
}

}  // namespace pipebridge
