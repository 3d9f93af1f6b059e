// The emulator: the testbed and its device, the data API, and a timer thread that releases held
// OUT URBs and takes an unplugged device out of the testbed.
#include "sim/usbemu/usb_emulator.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sim/usbemu/device_record.h"
#include "sim/usbemu/emulator_state.h"

namespace z31sim::usbemu {
namespace {

constexpr int kFirstDevnum = 2;  // address 1 is the root hub's on a real bus
// Plug hands out addresses 2, 3, … 127 and then wraps back to 2, so after 126 plugs a node path
// comes round again; the attached set then spares a second attach of its handler.
constexpr int kLastDevnum = 127;

}  // namespace

// Lock order is testbed_mu before s.mu. FinishRemoval and Plug take them in that order, so no
// caller may hold s.mu when it enters either one.
struct UsbEmulator::Impl {
    State s;

    // The testbed and the handler are made in the constructor and released in the destructor.
    // Calls into the testbed are made with testbed_mu held and s.mu not held (the worker thread
    // takes s.mu inside umockdev).
    std::mutex testbed_mu;
    // Both are owned references, dropped in the destructor. The testbed goes first, because
    // disposing of it stops the worker thread that runs the handler.
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string root;
    // Guarded by testbed_mu.
    std::set<std::string> attached;  // nodes the handler serves (kept: old hosts get ENODEV)
    // Filled from s.devnode when an unplug is due, then taken at once under the same lock. A
    // second FinishRemoval therefore finds it empty and returns without touching the testbed.
    std::string removing;            // a node whose device is still to leave the testbed
    // Guarded by testbed_mu like the set above, so two concurrent Plug calls cannot pick the same
    // address.
    int next_devnum = kFirstDevnum;

    // Runs TimerLoop. It is joined in the destructor before the testbed is released, so no removal
    // is still running when the testbed goes.
    std::thread timer;

    // Sends the "remove" uevent and deletes the device of an unplug that UnplugNow began.
    void FinishRemoval() {
        // testbed_mu is held across the whole removal, so Plug cannot add the next device while
        // the old one is leaving.
        std::lock_guard tb(testbed_mu);
        std::string node;
        {
            std::lock_guard lock(s.mu);
            if (s.unplug_due) {
                s.unplug_due = false;
                removing = s.devnode;
                s.devnode.clear();
            }
            node = std::exchange(removing, {});
            if (node.empty()) return;
            // The gate is only unlinked here; its entry stays in s.gates until Plug stores a new
            // gate under the same node.
            if (auto it = s.gates.find(node); it != s.gates.end()) it->second->Unlink();
        }
        // s.mu is already released: the worker thread locks it inside umockdev, and holding it
        // here could deadlock the testbed calls.
        umockdev_testbed_uevent(testbed, SysfsPath().c_str(), "remove");
        umockdev_testbed_remove_device(testbed, SysfsPath().c_str());
    }

    // Checks in order: stop, then a pending removal, then held OUT URBs whose stall has ended.
    // Only then does it sleep, until stall_until or until notified.
    void TimerLoop() {
        std::unique_lock lock(s.mu);
        while (!s.stop) {
            if (s.unplug_due) {
                // FinishRemoval locks testbed_mu and then s.mu, and s.mu is not recursive, so it
                // must be released first.
                lock.unlock();
                FinishRemoval();
                lock.lock();
                continue;
            }
            const auto now = Clock::now();
            if (!s.held_out.empty() && now >= s.stall_until) {
                ReleaseHeld(s, now);
                // Loops back because TakeOut may unplug (UnplugAfterOutBytes) and set unplug_due,
                // which the next pass must handle.
                continue;
            }
            if (!s.held_out.empty()) {
                // StallOut and Submit notify `changed`, so a moved stall_until or a newly held URB
                // recomputes this deadline.
                s.changed.wait_until(lock, s.stall_until);
            } else {
                s.changed.wait(lock);
            }
        }
    }
};

// The signals get &d.s. Impl lives on the heap behind impl_, so that address stays valid until the
// destructor has stopped the worker.
UsbEmulator::UsbEmulator(EmulatorOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.s.options = options;
    d.testbed = umockdev_testbed_new();
    if (d.testbed == nullptr) throw std::runtime_error("cannot make the umockdev testbed");
    gchar* root = umockdev_testbed_get_root_dir(d.testbed);
    d.root = root;
    // The root string is copied into d.root before g_free releases umockdev's copy.
    g_free(root);
    d.handler = umockdev_ioctl_base_new();
    g_signal_connect_after(d.handler, "handle-ioctl", G_CALLBACK(HandleIoctl), &d.s);
    g_signal_connect_after(d.handler, "client-vanished", G_CALLBACK(ClientVanished), &d.s);
    // Started before Plug, so a removal or a held URB after the first plug finds the thread
    // already running.
    d.timer = std::thread([&d] { d.TimerLoop(); });
    if (options.plugged) Plug();
}

UsbEmulator::~UsbEmulator() {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.s.mu);
        d.s.stop = true;
        d.s.changed.notify_all();
    }
    d.timer.join();
    // Disposing of the testbed stops its worker thread; the handler may run until then.
    g_object_unref(d.testbed);
    // After the testbed is gone no handler runs. What remains is released here: URBs never
    // completed, URBs completed but never reaped, and the client references that HandleIoctl took
    // on first sight.
    std::lock_guard lock(d.s.mu);
    for (auto* list : {&d.s.pending_in, &d.s.held_out}) {
        for (Urb& urb : *list) Release(urb);
    }
    for (auto& [client, c] : d.s.clients) {
        for (Urb& urb : c.done) Release(urb);
        g_object_unref(client);
    }
    d.s.gates.clear();
    g_object_unref(d.handler);
}

std::string UsbEmulator::RootDir() const { return impl_->root; }

void UsbEmulator::Plug() {
    Impl& d = *impl_;
    // Finishes any earlier unplug's removal first. It runs before testbed_mu is taken here, since
    // FinishRemoval takes that mutex itself.
    d.FinishRemoval();
    std::lock_guard tb(d.testbed_mu);
    {
        std::lock_guard lock(d.s.mu);
        if (d.s.plugged) return;
    }
    const int devnum = d.next_devnum;
    d.next_devnum = devnum == kLastDevnum ? kFirstDevnum : devnum + 1;
    const std::string node = DevNodePath(devnum);
    // A node stays attached after its unplug, so descriptors still open on it keep reaching the
    // handler and get ENODEV.
    if (d.attached.count(node) == 0) {
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(d.testbed, node.c_str(), d.handler, &error)) {
            const std::string why = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("cannot serve " + node + ": " + why);
        }
        d.attached.insert(node);
    }
    auto gate = std::make_unique<PollGate>(d.root + node);
    {
        std::lock_guard lock(d.s.mu);
        d.s.gates[node] = std::move(gate);
        // Served before the "add" uevent, so a host that opens the device at once finds it.
        d.s.plugged = true;
        d.s.devnode = node;
        // A device plugged in again has started afresh: no stream open, no answer waiting.
        d.s.stream = usb::OutStream::kUndecided;
        d.s.in_queue.clear();
        // The shape is copied from options only here, which is why SetShape takes effect at the
        // next plug.
        d.s.shape = d.s.options.shape;
        d.s.driver_bound = d.s.shape.driver_bound;
        d.s.out_halted = d.s.in_halted = false;
        d.s.out_halt_after.reset();
        d.s.in_halt_after.reset();
        d.s.late_after.reset();
        // An epoch stall_until means no URB submitted from now on is held.
        d.s.stall_until = {};
    }
    GError* error = nullptr;
    const std::string record =
        SysfsRecord(d.s.options.vendor, d.s.options.product, devnum, d.s.options.shape);
    if (!umockdev_testbed_add_from_string(d.testbed, record.c_str(), &error)) {
        const std::string why = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        // Rolls back plugged and devnode. The gate and the attached entry for the node stay.
        std::lock_guard lock(d.s.mu);
        d.s.plugged = false;
        d.s.devnode.clear();
        throw std::runtime_error("cannot add the device: " + why);
    }
}

void UsbEmulator::Unplug() {
    {
        std::lock_guard lock(impl_->s.mu);
        // UnplugNow fails pending URBs with -ENODEV and marks the removal due; the testbed work
        // follows once s.mu is released.
        UnplugNow(impl_->s);
    }
    impl_->FinishRemoval();
}

void UsbEmulator::SetShape(const DeviceShape& shape) {
    std::lock_guard lock(impl_->s.mu);
    impl_->s.options.shape = shape;
}

DeviceShape UsbEmulator::Shape() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.options.shape;
}

// Three separate steps, each with its own locks.
void UsbEmulator::Reshape(const DeviceShape& shape) {
    Unplug();
    SetShape(shape);
    Plug();
}

bool UsbEmulator::DriverBound() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.driver_bound;
}

bool UsbEmulator::Plugged() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.plugged;
}

std::string UsbEmulator::DevNode() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.plugged ? impl_->s.devnode : std::string();
}

void UsbEmulator::SetSettingsRecord(const SettingsRecordBytes& record) {
    std::lock_guard lock(impl_->s.mu);
    impl_->s.data.settings = record;
}

SettingsRecordBytes UsbEmulator::SettingsRecord() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.data.settings;
}

void UsbEmulator::SetUserSpeeds(const UserSpeedBytes& speeds) {
    std::lock_guard lock(impl_->s.mu);
    impl_->s.data.speeds = speeds;
}

UserSpeedBytes UsbEmulator::UserSpeeds() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.data.speeds;
}

void UsbEmulator::SetUserPoints(const std::vector<UserPoint>& points) {
    // The check caps the count, so the uint8_t cast below keeps the exact number.
    if (points.size() > kMaxUserPoints) {
        throw std::invalid_argument("the device holds at most 100 user points");
    }
    std::lock_guard lock(impl_->s.mu);
    impl_->s.data.points = points;
    impl_->s.data.point_count = static_cast<std::uint8_t>(points.size());
}

Bytes UsbEmulator::ReceivedStream() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.data.stream;
}

std::vector<std::size_t> UsbEmulator::ReceivedTransferSizes() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.data.transfer_sizes;
}

std::vector<Bytes> UsbEmulator::ReceivedFrames() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.data.frames;
}

std::vector<Bytes> UsbEmulator::ReceivedUnframed() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.data.unframed;
}

std::vector<Bytes> UsbEmulator::ReceivedOut() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.out_raw;
}

void UsbEmulator::ClearReceived() {
    std::lock_guard lock(impl_->s.mu);
    auto& data = impl_->s.data;
    data.stream.clear();
    data.transfer_sizes.clear();
    data.frames.clear();
    data.unframed.clear();
    impl_->s.out_raw.clear();
    // What comes next is judged afresh: a stream that was running is over.
    impl_->s.stream = usb::OutStream::kUndecided;
}

bool UsbEmulator::WaitForStreamBytes(std::size_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->s.mu);
    // Woken by the notify_all in TakeOut; returns the predicate's value, so it is true if the
    // bytes arrived just as the timeout passed.
    return impl_->s.changed.wait_for(lock, timeout,
                                     [&] { return impl_->s.data.stream.size() >= bytes; });
}

void UsbEmulator::QueueIn(Bytes transfer) {
    std::lock_guard lock(impl_->s.mu);
    // The transfer is split into packets and at once handed to any IN URBs already waiting.
    QueueReply(impl_->s, transfer);
    FeedIn(impl_->s);
}

std::size_t UsbEmulator::QueuedIn() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.in_queue.size();
}

void UsbEmulator::StallOut(std::chrono::milliseconds duration) {
    std::lock_guard lock(impl_->s.mu);
    // Negative durations are clamped, so stall_until becomes now and URBs submitted later are not
    // held. The notify wakes the timer to release or re-wait.
    impl_->s.stall_until = Clock::now() + std::max(duration, std::chrono::milliseconds(0));
    impl_->s.changed.notify_all();
}

// Zero unplugs at once; otherwise TakeOut counts down. For example, with 100 bytes and two 64-byte
// URBs, the first leaves 36 and the second (64 ≥ 36) is taken whole and unplugs.
void UsbEmulator::UnplugAfterOutBytes(std::size_t bytes) {
    {
        std::lock_guard lock(impl_->s.mu);
        if (!impl_->s.plugged) return;
        if (bytes > 0) {
            impl_->s.unplug_after = bytes;
            return;
        }
        UnplugNow(impl_->s);
    }
    impl_->FinishRemoval();
}

// Submit checks this against the stream size and, the first time it is reached, moves stall_until
// to that URB's submit time plus the delay.
void UsbEmulator::TakeLateAfterStreamBytes(std::size_t bytes, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->s.mu);
    impl_->s.late_after = bytes;
    impl_->s.late_delay = delay;
}

// For example, 100 with 64-byte URBs: the first leaves 36; the second takes 36 bytes and fails
// with -EPIPE.
void UsbEmulator::StallOutAfterBytes(std::size_t bytes) {
    std::lock_guard lock(impl_->s.mu);
    impl_->s.out_halt_after = bytes;
}

// Zero halts at once, and FeedIn fails every waiting IN URB with -EPIPE.
void UsbEmulator::StallInAfterPackets(std::size_t packets) {
    std::lock_guard lock(impl_->s.mu);
    if (packets == 0) {
        impl_->s.in_halted = true;
        FeedIn(impl_->s);
    } else {
        impl_->s.in_halt_after = packets;
    }
}

UsbCounts UsbEmulator::Stats() const {
    std::lock_guard lock(impl_->s.mu);
    return impl_->s.counts;
}

}  // namespace z31sim::usbemu
