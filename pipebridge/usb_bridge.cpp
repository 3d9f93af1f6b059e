/*
 * Finds, checks and claims the one USB device chosen by ChooseDevice, through a single
 * never-destroyed UsbBridge built on libusb. Present and Claim both run under start_mutex_ in the
 * same order: start libusb if needed, re-read the choice, drop a claim whose device has left, then
 * gather candidates and Check each before Claim opens one. Where libusb supports hotplug, a
 * detached thread handles events and HotplugCallback keeps attached_, present_ and the gone flag
 * of the current claim up to date under devices_mutex_; otherwise candidates come from a fresh
 * device list each time. The last reason no device is usable is kept for Reason() and printed to
 * stderr when it changes.
 */
#include "pipebridge/usb_bridge.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pipebridge/default_device.h"
#include "pipebridge/pipe_pump.h"
#include "pipebridge/usb_errors.h"

namespace pipebridge {
namespace {

using Clock = std::chrono::steady_clock;

// A failed libusb_init is tried again at most this often, so probes stay cheap without USB.
constexpr auto kInitRetry = std::chrono::seconds(1);
// bInterfaceClass value of a vendor-specific interface; IdentityProblem refuses any other class.
constexpr std::uint8_t kVendorClass = 0xff;

// Only vendor and product are compared; a descriptor that cannot be read counts as no match.
bool Matches(libusb_device* device, const DeviceChoice& choice) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    return descriptor.idVendor == choice.vendor && descriptor.idProduct == choice.product;
}

// Only alternate setting 0 of each interface is looked at; returns nullptr when no interface has
// the number or it has no settings.
const libusb_interface_descriptor* FindInterface(const libusb_config_descriptor& config,
                                                 int interface_number) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        if (interface.num_altsetting < 1) continue;
        if (interface.altsetting[0].bInterfaceNumber == interface_number) {
            return &interface.altsetting[0];
        }
    }
    return nullptr;
}

// The interface's first bulk OUT and first bulk IN endpoint, in descriptor order.
void FindEndpoints(const libusb_interface_descriptor& setting, ClaimedDevice& claimed) {
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        // The low two bits of bmAttributes give the transfer type; only bulk endpoints count, and
        // an endpoint already filled is never replaced, so the ClaimedDevice must start with both
        // endpoints zero.
        if ((endpoint.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) != 0;
        if (in && claimed.in_endpoint == 0) {
            claimed.in_endpoint = endpoint.bEndpointAddress;
            // The low 11 bits hold the packet size, e.g. 0x1200 gives 0x200, that is 512 bytes;
            // only the IN size is kept.
            claimed.in_packet_size = endpoint.wMaxPacketSize & 0x7ff;
        } else if (!in && claimed.out_endpoint == 0) {
            claimed.out_endpoint = endpoint.bEndpointAddress;
        }
    }
}

std::string Where(libusb_device* device) {
    char text[48];
    std::snprintf(text, sizeof text, "bus %u device %u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    return text;
}

}  // namespace

// Returns empty when the numbered interface exists, is vendor-specific and has both a bulk OUT and
// a bulk IN endpoint; otherwise a phrase that Check appends after "is not this program's device:
// ".
std::string IdentityProblem(const libusb_config_descriptor& config, int interface_number) {
    const libusb_interface_descriptor* setting = FindInterface(config, interface_number);
    if (setting == nullptr) return "it has no interface " + std::to_string(interface_number);
    if (setting->bInterfaceClass != kVendorClass) {
        char text[96];
        std::snprintf(text, sizeof text, "its interface %d is of class 0x%02x, not vendor-specific",
                      interface_number, setting->bInterfaceClass);
        return text;
    }
    ClaimedDevice endpoints;
    FindEndpoints(*setting, endpoints);
    if (endpoints.out_endpoint == 0 || endpoints.in_endpoint == 0) {
        return "its interface " + std::to_string(interface_number) +
               " lacks a bulk OUT and a bulk IN endpoint";
    }
    return {};
}

ClaimedDevice::~ClaimedDevice() {
    io.reset();  // the threads end before the interface goes
    // A null handle means Open never opened the device, so there is nothing to release or close.
    if (handle == nullptr) return;
    libusb_release_interface(handle, interface_number);
    // The kernel driver is given back only if Open detached it.
    if (reattach_driver) libusb_attach_kernel_driver(handle, interface_number);
    libusb_close(handle);
}

UsbBridge& UsbBridge::Instance() {
    // Deliberately never destroyed: see the class comment.
    static UsbBridge* const bridge = new UsbBridge();
    return *bridge;
}

// Called only under start_mutex_. Once libusb starts, the bridge stays started for the process's
// life; after a failure, calls within kInitRetry return false without trying again, and a zero
// last_failure means no failure yet.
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

// A non-empty reason is printed only when it differs from the last one printed, so repeated probes
// print a problem once; clearing the reason keeps reason_told_, so the same problem returning
// later is not printed again. reason_mutex_ guards only reason_, for Reason() on other threads.
void UsbBridge::SetReason(std::string reason) {
    if (!reason.empty() && reason != reason_told_) {
        std::fprintf(stderr, "PipeBridge: %s\n", reason.c_str());
        reason_told_ = reason;
    }
    std::lock_guard lock(reason_mutex_);
    reason_ = std::move(reason);
}

std::string UsbBridge::Reason() {
    std::lock_guard lock(reason_mutex_);
    return reason_;
}

// While a hotplug callback is registered, or without hotplug, the choice is recomputed only when
// the environment value changes, so configuration file edits alone are not seen then. With hotplug
// but no callback registered, every call recomputes the choice and re-reads the files.
void UsbBridge::UpdateChoice() {
    const char* env = std::getenv(kDeviceEnv);
    const bool env_set = env != nullptr;
    if (callback_registered_ || !hotplug_) {
        if (env_set == env_seen_set_ && (!env_set || env_seen_ == env)) return;
    }
    env_seen_set_ = env_set;
    env_seen_ = env_set ? env : "";
    choice_ = ChooseDevice(env, ConfigFiles(), kDefaultDevice);

    // The device chosen before is let go: its pipes end.
    std::shared_ptr<ClaimedDevice> old = std::move(held_);
    if (hotplug_ && callback_registered_) {
        libusb_hotplug_deregister_callback(context_, callback_);
        callback_registered_ = false;
    }
    {
        std::lock_guard lock(devices_mutex_);
        // attached_ is emptied because a new registration enumerates the matching devices again,
        // and the old claim is flagged gone so its users see it end.
        for (libusb_device* device : attached_) libusb_unref_device(device);
        attached_.clear();
        present_.store(false, std::memory_order_release);
        if (claimed_gone_) claimed_gone_->store(true, std::memory_order_release);
        claimed_gone_.reset();
        claimed_device_ = nullptr;
    }
    old.reset();  // released here, outside devices_mutex_
    if (!choice_.error.empty()) {
        SetReason(choice_.error + "; no USB device is chosen");
    } else if (!choice_.device) {
        SetReason(
            "no USB device is chosen: name it with PIPEBRIDGE_DEVICE=VVVV:PPPP or a line "
            "\"device = VVVV:PPPP\" in pipebridge.conf (lsusb shows the pair)");
    } else {
        SetReason({});
    }
    // Without a chosen device no callback is registered, so the next call recomputes the choice
    // again.
    if (hotplug_ && choice_.device) Register();
}

void UsbBridge::Register() {
    // With ENUMERATE, libusb calls back for the devices already attached before this returns.
    const int result = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, choice_.device->vendor, choice_.device->product,
        LIBUSB_HOTPLUG_MATCH_ANY, &UsbBridge::HotplugCallback, this, &callback_);
    // A failed registration leaves callback_registered_ false, which makes the next UpdateChoice
    // choose again and retry.
    callback_registered_ = result == LIBUSB_SUCCESS;
}

// Runs on the events thread, or inside Register while it enumerates. Each arriving device gets a
// reference held in attached_ until it leaves or the choice changes; returning 0 keeps the
// callback registered. Only the departure of the claimed device marks the claim gone.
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

// Clears the device pointer and gone flag the callback compares against before the claim is let
// go.
void UsbBridge::DropGoneClaim() {
    if (!held_ || !held_->Gone()) return;
    std::shared_ptr<ClaimedDevice> gone = std::move(held_);
    {
        std::lock_guard lock(devices_mutex_);
        claimed_device_ = nullptr;
        claimed_gone_.reset();
    }
    gone.reset();  // the threads end and the handle closes here, outside devices_mutex_
}

// Empty means usable: the identity is right and either "detach = yes" is set or no kernel driver
// holds the interface. A failing open also yields empty, so the error is reported by Open when
// Claim tries it.
std::string UsbBridge::Check(libusb_device* device) {
    const std::string who = FormatDeviceChoice(*choice_.device) + " at " + Where(device);
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) {
        return who + ": its configuration cannot be read; left alone";
    }
    std::string problem = IdentityProblem(*config, choice_.device->interface_number);
    libusb_free_config_descriptor(config);
    if (!problem.empty()) return who + " is not this program's device: " + problem + "; left alone";
    if (choice_.detach) return {};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return {};  // Open says why (permission, ...)
    const bool driver = libusb_kernel_driver_active(handle, choice_.device->interface_number) == 1;
    libusb_close(handle);
    if (driver) {
        return who + ": a kernel driver is bound to its interface " +
               std::to_string(choice_.device->interface_number) +
               ", so it is not this program's device and is left alone (\"detach = yes\" in "
               "pipebridge.conf takes it over)";
    }
    return {};
}

// A held claim answers true at once; with hotplug and nothing attached it answers false without
// any USB traffic. Every candidate is checked until one passes, and all are unreferenced; the
// first failure becomes the reason, and with no candidates the reason is cleared.
bool UsbBridge::Present() {
    std::lock_guard lock(start_mutex_);
    if (!EnsureStarted()) return false;
    UpdateChoice();
    if (!choice_.device) return false;
    DropGoneClaim();
    if (held_) return true;
    if (hotplug_ && !present_.load(std::memory_order_acquire)) return false;
    const std::vector<libusb_device*> found = Candidates();
    std::string problem;
    bool usable = false;
    for (libusb_device* device : found) {
        if (!usable) {
            const std::string why = Check(device);
            usable = why.empty();
            if (!usable && problem.empty()) problem = why;
        }
        libusb_unref_device(device);
    }
    SetReason(usable ? std::string() : problem);
    return usable;
}

// Each returned device carries its own reference that the caller must unref. With hotplug the
// callback has already filtered by vendor and product; otherwise the full list is filtered by
// Matches, and freeing it with 1 drops the list's own references. A negative count leaves the list
// empty.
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

// All callers share one claim: a held claim is returned as is. On failure errno is EIO when libusb
// cannot start, ENODEV when no device is chosen or none passes, or the errno of the first failed
// open.
std::shared_ptr<ClaimedDevice> UsbBridge::Claim() {
    std::lock_guard lock(start_mutex_);
    if (!EnsureStarted()) {
        errno = EIO;
        return nullptr;
    }
    UpdateChoice();
    if (!choice_.device) {
        errno = ENODEV;
        return nullptr;
    }
    DropGoneClaim();
    if (held_) return held_;
    // The matching devices, oldest first; the first one that passes the check and opens is
    // served.
    const std::vector<libusb_device*> candidates = Candidates();
    std::shared_ptr<ClaimedDevice> claimed;
    // ENODEV doubles as "no open failed yet", so a later failure's errno can still replace an open
    // that failed with ENODEV.
    int first_error = ENODEV;
    std::string problem;
    for (libusb_device* device : candidates) {
        if (!claimed) {
            std::string why = Check(device);
            if (why.empty()) {
                claimed = Open(device, choice_.device->interface_number);
                if (!claimed && first_error == ENODEV) first_error = errno;
            } else if (problem.empty()) {
                problem = std::move(why);
            }
        }
        libusb_unref_device(device);
    }
    if (!claimed) {
        SetReason(problem);
        errno = first_error;
        return nullptr;
    }
    SetReason({});
    {
        std::lock_guard devices(devices_mutex_);
        claimed_device_ = claimed->device;
        claimed_gone_ = claimed->gone;
        // An unplug between the pick and now was told to nobody: tell it here.
        if (hotplug_) {
            bool still = false;
            for (libusb_device* d : attached_) still = still || d == claimed->device;
            if (!still) claimed->SetGone();
        }
    }
    held_ = claimed;
    return claimed;
}

// Every early return after the handle is set relies on ClaimedDevice's destructor to release,
// reattach and close.
std::shared_ptr<ClaimedDevice> UsbBridge::Open(libusb_device* device, int interface_number) {
    auto claimed = std::make_shared<ClaimedDevice>();
    claimed->device = device;
    claimed->interface_number = interface_number;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) {
        errno = ENODEV;
        return nullptr;
    }
    if (const auto* setting = FindInterface(*config, interface_number)) {
        FindEndpoints(*setting, *claimed);
    }
    libusb_free_config_descriptor(config);
    // Also reached when the interface number is absent, since FindEndpoints then never runs.
    if (claimed->in_endpoint == 0 || claimed->out_endpoint == 0) {
        errno = ENODEV;
        return nullptr;
    }
    int result = libusb_open(device, &claimed->handle);
    if (result != 0) {
        claimed->handle = nullptr;
        errno = ErrnoOf(result);
        SetReason(FormatDeviceChoice(*choice_.device) + " at " + Where(device) +
                  " cannot be opened: " + libusb_strerror(result));
        return nullptr;
    }
    // A kernel driver on the interface is only taken over when the configuration says so (Check
    // refused the device otherwise), and given back at release.
    if (libusb_kernel_driver_active(claimed->handle, interface_number) == 1) {
        // LIBUSB_ERROR_NOT_FOUND means no driver is bound any more, which is tolerated; any other
        // failure refuses the device.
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
        return nullptr;  // the destructor gives a detached driver back and closes
    }
    // A DeviceIo that cannot be built is reported as EAGAIN, and the claimed interface is released
    // by the destructor.
    try {
        claimed->io = std::make_unique<DeviceIo>(*claimed);
    } catch (const std::exception&) {
        errno = EAGAIN;
        return nullptr;
    }
    return claimed;
}

}  // namespace pipebridge
