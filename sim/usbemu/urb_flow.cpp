// The device end of the URB traffic: OUT data taken, IN replies handed over, URBs completed onto
// their client's reap list.
#include <sys/ioctl.h>
// linux/usbdevice_fs.h needs _IOR and friends from sys/ioctl.h first.
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "sim/usbemu/emulator_state.h"

namespace z31sim::usbemu {
namespace {

usbdevfs_urb& UrbStruct(const Urb& urb) { return *reinterpret_cast<usbdevfs_urb*>(urb.urb->data); }

void Disconnect(State& s) {
    s.plugged = false;
    s.unplug_after.reset();
    // A device plugged in again starts afresh: no stream runs on across the unplug.
    s.stream = usb::OutStream::kUndecided;
    s.unplug_due = true;
    FailPending(s);
    s.changed.notify_all();
}

}  // namespace

void Release(Urb& urb) {
    if (urb.buffer != nullptr) g_object_unref(urb.buffer);
    if (urb.urb != nullptr) g_object_unref(urb.urb);
    urb.buffer = urb.urb = nullptr;
}

void Complete(State& s, Urb urb, int status, std::size_t actual) {
    auto it = s.clients.find(urb.client);
    if (it == s.clients.end()) {  // its descriptor was closed: nobody will reap it
        Release(urb);
        return;
    }
    UrbStruct(urb).status = status;
    UrbStruct(urb).actual_length = static_cast<int>(actual);
    it->second.done.push_back(urb);
    UpdateGates(s);
}

void FeedIn(State& s) {
    while (!s.pending_in.empty() && !s.in_queue.empty()) {
        Urb urb = s.pending_in.front();
        s.pending_in.pop_front();
        const Bytes reply = std::move(s.in_queue.front());
        s.in_queue.pop_front();
        // A reply longer than the URB's buffer is cut, as a host reading too little would lose it.
        const std::size_t n = std::min(reply.size(), urb.length);
        if (n > 0) std::copy_n(reply.begin(), n, urb.buffer->data);
        Complete(s, urb, 0, n);
    }
}

void TakeOut(State& s, Urb urb) {
    const auto* begin = urb.buffer != nullptr ? urb.buffer->data : nullptr;
    const Bytes transfer(begin, begin + urb.length);
    const auto now = Clock::now();
    // A database stream holds while OUT transfers keep coming; any other transfer stands alone.
    if (s.stream != usb::OutStream::kDatabase || now - s.last_out >= s.options.stream_gap) {
        s.stream = usb::OutStream::kUndecided;
    }
    s.last_out = now;
    s.out_raw.push_back(transfer);
    for (Bytes& reply : usb::HandleTransfer(s.data, s.stream, transfer)) {
        s.in_queue.push_back(std::move(reply));
    }
    Complete(s, urb, 0, urb.length);
    FeedIn(s);
    if (s.unplug_after) {
        if (urb.length >= *s.unplug_after) {
            Disconnect(s);
        } else {
            *s.unplug_after -= urb.length;
        }
    }
    s.changed.notify_all();
}

void ReleaseHeld(State& s, Clock::time_point now) {
    while (!s.held_out.empty() && now >= s.stall_until && s.plugged) {
        Urb urb = s.held_out.front();
        s.held_out.pop_front();
        TakeOut(s, urb);
    }
}

void FailPending(State& s) {
    for (auto* list : {&s.pending_in, &s.held_out}) {
        while (!list->empty()) {
            Urb urb = list->front();
            list->pop_front();
            Complete(s, urb, -ENODEV, 0);
        }
    }
}

void UpdateGates(State& s) {
    std::set<std::string> ready;
    for (const auto& [client, c] : s.clients) {
        if (!c.done.empty()) ready.insert(c.devnode);
    }
    for (auto& [node, gate] : s.gates) {
        if (ready.count(node) != 0) {
            gate->Open();
        } else {
            gate->Close();
        }
    }
}

void UnplugNow(State& s) {
    if (s.plugged) Disconnect(s);
}

}  // namespace z31sim::usbemu
