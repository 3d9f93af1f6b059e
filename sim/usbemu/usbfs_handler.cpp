// The usbfs ioctls of a host descriptor on the emulated node, answered as the kernel would for a
// device with one interface. Runs on umockdev's worker thread; every answer is immediate (a
// REAPURB finding nothing says EAGAIN at once, so a host never waits on the handler).
#include <sys/ioctl.h>
// linux/usbdevice_fs.h needs _IOR and friends from sys/ioctl.h first.
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "sim/usbemu/device_record.h"
#include "sim/usbemu/emulator_state.h"

namespace z31sim::usbemu {
namespace {

// Reported to GET_CAPABILITIES. REAP_AFTER_DISCONNECT fits HandleIoctl, which still lets the host
// reap completed URBs after an unplug.
constexpr std::uint32_t kCapabilities =
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;

// A resolved piece of the host's memory, released at the end of the scope.
class Resolved {
public:
    // Maps `length` bytes of host memory at `offset` within the parent. On failure data_ is null,
    // which operator bool reports.
    Resolved(UMockdevIoctlData* parent, std::size_t offset, std::size_t length)
        : data_(umockdev_ioctl_data_resolve(parent, offset, length, nullptr)) {}
    ~Resolved() {
        if (data_ != nullptr) g_object_unref(data_);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    UMockdevIoctlData* get() const { return data_; }
    template <typename T>
    T& As() const {
        return *reinterpret_cast<T*>(data_->data);
    }
    // Hands the reference to the caller, so the destructor no longer drops it. Urb keeps such
    // references until Release.
    UMockdevIoctlData* Take() { return std::exchange(data_, nullptr); }

private:
    UMockdevIoctlData* data_;
};

void Answer(UMockdevIoctlClient* client, int error) {
    // The kernel convention: result 0 on success, otherwise -1 with `error` as errno.
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

std::uint32_t ArgU32(UMockdevIoctlData* arg) {
    Resolved value(arg, 0, sizeof(std::uint32_t));
    // A failed read gives ~0u, which no endpoint or interface matches: Claim says ENOENT, and
    // ReleaseInterface, CLEAR_HALT, RESETEP and SETCONFIGURATION say EINVAL.
    return value ? value.As<std::uint32_t>() : ~0u;
}

// Endpoint 0 and bulk IN are always there; bulk OUT exists unless the layout is IN only.
bool KnownEndpoint(const State& s, unsigned endpoint) {
    if (endpoint == 0 || endpoint == kBulkIn) return true;
    return endpoint == kBulkOut && s.shape.layout != EndpointLayout::kBulkInOnly;
}

std::uint8_t DataUrbType(const State& s) {
    return s.shape.layout == EndpointLayout::kInterruptOutIn ? USBDEVFS_URB_TYPE_INTERRUPT
                                                             : USBDEVFS_URB_TYPE_BULK;
}

// Accepts control URBs on endpoint 0, and URBs of the layout's data type on an existing endpoint.
// The rest is EINVAL.
int Submit(State& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Resolved urb_data(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data) return EFAULT;
    const usbdevfs_urb& u = urb_data.As<usbdevfs_urb>();
    const bool control = u.type == USBDEVFS_URB_TYPE_CONTROL && u.endpoint == 0;
    const bool bulk = u.type == DataUrbType(s) && u.endpoint != 0 && KnownEndpoint(s, u.endpoint);
    if (!control && !bulk) return EINVAL;
    if (u.buffer_length < 0 || (control && u.buffer_length < static_cast<int>(kSetupSize))) {
        return EINVAL;
    }
    Urb urb;
    urb.client = client;
    urb.type = u.type;
    urb.endpoint = u.endpoint;
    urb.length = static_cast<std::size_t>(u.buffer_length);
    urb.submitted = Clock::now();
    if (urb.length > 0) {
        // Resolves the pointer stored in the URB's buffer field, giving the host's data buffer for
        // `length` bytes.
        Resolved buffer(urb_data.get(), offsetof(usbdevfs_urb, buffer), urb.length);
        if (!buffer) return EFAULT;
        urb.buffer = buffer.Take();
    }
    // The URB struct is kept so that Complete can write its status and actual_length and a reap
    // can return it.
    urb.urb = urb_data.Take();
    ++s.counts.submits;

    if (control) {
        // Control requests are answered at once, with no queue. A null answer means a stall.
        const auto answer = AnswerControl({urb.buffer->data, kSetupSize}, s.options.vendor,
                                          s.options.product, s.shape);
        if (!answer) {
            Complete(s, urb, -EPIPE, 0);  // a stall
        } else {
            // The copy is capped by the room after the setup bytes. For example, an 18-byte answer
            // into a buffer with 4 bytes of room copies 4.
            const std::size_t n = std::min(answer->size(), urb.length - kSetupSize);
            std::copy_n(answer->begin(), n, urb.buffer->data + kSetupSize);
            Complete(s, urb, 0, n);
        }
    } else if (urb.endpoint == kBulkIn) {
        s.pending_in.push_back(urb);
        FeedIn(s);
    } else if (s.out_halted) {
        ++s.counts.halts;
        Complete(s, urb, -EPIPE, 0);
    } else {
        // Fires once: late_after is reset, and only stall_until, measured from this URB's submit
        // time, keeps holding later URBs.
        if (s.late_after && s.data.stream.size() >= *s.late_after) {
            s.late_after.reset();
            s.stall_until = urb.submitted + s.late_delay;
        }
        if (urb.submitted < s.stall_until) {
            s.held_out.push_back(urb);
            s.changed.notify_all();  // the timer thread releases it
        } else {
            TakeOut(s, urb);
        }
    }
    return 0;
}

// Finds the client's URB whose address in the host is `address` among those not yet completed.
int Discard(State& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument holds the host's URB address itself, not data to resolve; it is compared with
    // the client address of each URB that is still pending or held.
    if (arg->data_len < static_cast<int>(sizeof(void*))) return EFAULT;
    gulong address = 0;
    std::copy_n(arg->data, sizeof address, reinterpret_cast<std::uint8_t*>(&address));
    for (auto* list : {&s.pending_in, &s.held_out}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const Urb& u) {
            return u.client == client && u.urb->client_addr == address;
        });
        if (it != list->end()) {
            Urb urb = *it;
            list->erase(it);
            ++s.counts.discards;
            // -ENOENT with the bytes already filled, so a partly filled IN URB keeps its data.
            Complete(s, urb, -ENOENT, urb.filled);
            return 0;
        }
    }
    return EINVAL;  // already completed (or never ours): the kernel says the same
}

// Only interface 0 exists. It is busy while the driver is bound or while another descriptor on the
// same node holds it; clients of an older node do not count. A repeated claim by the same client
// succeeds without being counted again.
int Claim(State& s, ClientState& c, std::uint32_t interface) {
    if (interface != 0) return ENOENT;
    if (s.driver_bound) return EBUSY;  // the kernel's driver holds it
    for (const auto& [other, state] : s.clients) {
        if (&state != &c && state.claimed && state.devnode == c.devnode) return EBUSY;
    }
    if (!c.claimed) ++s.counts.claims;
    c.claimed = true;
    return 0;
}

int ReleaseInterface(State& s, ClientState& c, std::uint32_t interface) {
    if (interface != 0 || !c.claimed) return EINVAL;
    c.claimed = false;
    ++s.counts.releases;
    return 0;
}

// The requests other than reaping, on a device that is there.
int Dispatch(State& s, UMockdevIoctlClient* client, ClientState& c, gulong request,
             UMockdevIoctlData* arg) {
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            Resolved caps(arg, 0, sizeof(std::uint32_t));
            if (!caps) return EFAULT;
            caps.As<std::uint32_t>() = kCapabilities;
            return 0;
        }
        case USBDEVFS_SUBMITURB: return Submit(s, client, arg);
        case USBDEVFS_DISCARDURB: return Discard(s, client, arg);
        case USBDEVFS_CLAIMINTERFACE: return Claim(s, c, ArgU32(arg));
        case USBDEVFS_DISCONNECT_CLAIM: {
            Resolved dc(arg, 0, sizeof(usbdevfs_disconnect_claim));
            if (!dc) return EFAULT;
            // The detach is counted even if the claim that follows fails.
            if (s.driver_bound) {
                s.driver_bound = false;
                ++s.counts.detaches;
            }
            return Claim(s, c, dc.As<usbdevfs_disconnect_claim>().interface);
        }
        case USBDEVFS_RELEASEINTERFACE: return ReleaseInterface(s, c, ArgU32(arg));
        case USBDEVFS_GETDRIVER: {
            if (!s.driver_bound) return ENODATA;
            Resolved get(arg, 0, sizeof(usbdevfs_getdriver));
            if (!get) return EFAULT;
            auto& g = get.As<usbdevfs_getdriver>();
            if (g.interface != 0) return ENODATA;
            // While bound, interface 0 reports "usbhid" as its driver.
            std::snprintf(g.driver, sizeof g.driver, "%s", "usbhid");
            return 0;
        }
        case USBDEVFS_IOCTL: {
            Resolved cmd(arg, 0, sizeof(usbdevfs_ioctl));
            if (!cmd) return EFAULT;
            // The wrapped DISCONNECT unbinds the driver; any other wrapped code except CONNECT is
            // ENOTTY.
            if (cmd.As<usbdevfs_ioctl>().ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (!s.driver_bound) return ENODATA;  // nothing to detach
                s.driver_bound = false;
                ++s.counts.detaches;
                return 0;
            }
            if (cmd.As<usbdevfs_ioctl>().ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                // The driver binds again when the interface is free and the device has one.
                if (s.shape.driver_bound && !c.claimed) s.driver_bound = true;
                return 0;
            }
            return ENOTTY;
        }
        case USBDEVFS_CLEAR_HALT: {
            const std::uint32_t endpoint = ArgU32(arg);
            if (!KnownEndpoint(s, endpoint)) return EINVAL;
            ++s.counts.clear_halts;
            if (endpoint == kBulkOut) s.out_halted = false;
            // Clearing the IN halt resumes FeedIn, so packets queued during the halt now reach the
            // waiting URBs. Clearing endpoint 0 is counted but changes nothing.
            if (endpoint == kBulkIn && s.in_halted) {
                s.in_halted = false;
                FeedIn(s);
            }
            return 0;
        }
        // These three are accepted without effect, as long as their arguments name the one
        // endpoint, configuration or interface that exists.
        case USBDEVFS_RESETEP: return KnownEndpoint(s, ArgU32(arg)) ? 0 : EINVAL;
        case USBDEVFS_RESET: return 0;
        case USBDEVFS_SETCONFIGURATION: return ArgU32(arg) == 1 ? 0 : EINVAL;
        case USBDEVFS_SETINTERFACE: {
            Resolved set(arg, 0, sizeof(usbdevfs_setinterface));
            if (!set) return EFAULT;
            const auto& v = set.As<usbdevfs_setinterface>();
            return v.interface == 0 && v.altsetting == 0 ? 0 : EINVAL;
        }
        default: return ENOTTY;
    }
}

}  // namespace

// Every request is handled under s.mu and answered before returning, and TRUE is always returned.
gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
    State& s = *static_cast<State*>(state);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(s.mu);
    auto [entry, first] = s.clients.try_emplace(client);
    ClientState& c = entry->second;
    if (first) {
        // Held until the client vanishes: umockdev may tell that only after a new descriptor has
        // come, which must not find the old one's state at a reused address.
        g_object_ref(client);
        c.devnode = umockdev_ioctl_client_get_devnode(client);
    }
    // For example, a descriptor opened on …/001/002 that stays open after a re-plug at 003 is
    // gone, even though the device is plugged.
    const bool gone = !s.plugged || c.devnode != s.devnode;

    // Reaping is checked before `gone`, so URBs failed with -ENODEV at unplug can still be reaped;
    // only an empty list answers ENODEV.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (c.done.empty()) {
            // A blocking REAPURB is answered like REAPURBNDELAY: the handler never holds a host
            // thread (libusb only uses the non-blocking form and polls the node).
            Answer(client, gone ? ENODEV : EAGAIN);
            return TRUE;
        }
        Urb urb = c.done.front();
        c.done.pop_front();
        Resolved slot(arg, 0, sizeof(void*));
        // Points the slot at the URB's data block, so the host reads back the URB it submitted.
        if (slot) umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb);
        Answer(client, slot ? 0 : EFAULT);
        // Drops the emulator's references once answered. UpdateGates closes the node's gate when
        // no client has a completed URB left.
        Release(urb);
        UpdateGates(s);
        return TRUE;
    }
    // The speed travels as the ioctl's return value, not through errno.
    if (request == USBDEVFS_GET_SPEED && !gone) {
        umockdev_ioctl_client_complete(client, s.shape.full_speed ? USB_SPEED_FULL : USB_SPEED_HIGH,
                                       0);
        return TRUE;
    }
    Answer(client, gone ? ENODEV : Dispatch(s, client, c, request, arg));
    return TRUE;
}

// The client's waiting URBs are released without being completed, since no one will reap them.
// Then its reaped-list URBs, its state and the reference from HandleIoctl are dropped.
void ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
    State& s = *static_cast<State*>(state);
    std::lock_guard lock(s.mu);
    for (auto* list : {&s.pending_in, &s.held_out}) {
        for (auto it = list->begin(); it != list->end();) {
            if (it->client == client) {
                Release(*it);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
    auto it = s.clients.find(client);
    if (it == s.clients.end()) return;
    for (Urb& urb : it->second.done) Release(urb);
    s.clients.erase(it);
    g_object_unref(client);
    UpdateGates(s);
}

}  // namespace z31sim::usbemu
