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

void QueueReply(State& s, const Bytes& reply) {
    const std::size_t packet = s.shape.PacketSize();
    for (std::size_t at = 0; at < reply.size(); at += packet) {
        const std::size_t n = std::min(packet, reply.size() - at);
        s.in_queue.emplace_back(reply.begin() + at, reply.begin() + at + n);
    }
    if (reply.empty() || (reply.size() % packet == 0 && s.shape.zlp_after_full_packet)) {
        s.in_queue.emplace_back();
    }
}

void FeedIn(State& s) {
    const std::size_t packet = s.shape.PacketSize();
    if (s.in_halted) {
        while (!s.pending_in.empty()) {
            Urb urb = s.pending_in.front();
            s.pending_in.pop_front();
            ++s.counts.halts;
            Complete(s, urb, -EPIPE, urb.filled);
        }
        return;
    }
    while (!s.pending_in.empty() && !s.in_queue.empty()) {
        Urb& urb = s.pending_in.front();
        const Bytes piece = std::move(s.in_queue.front());
        s.in_queue.pop_front();
        if (urb.filled + piece.size() > urb.length) {
            // More than the URB has room for: the host sees babble, the packet is lost.
            Urb done = urb;
            s.pending_in.pop_front();
            Complete(s, done, -EOVERFLOW, done.filled);
            continue;
        }
        if (!piece.empty()) std::copy(piece.begin(), piece.end(), urb.buffer->data + urb.filled);
        urb.filled += piece.size();
        if (piece.size() < packet || urb.filled == urb.length) {
            Urb done = urb;
            s.pending_in.pop_front();
            Complete(s, done, 0, done.filled);
        }
        if (s.in_halt_after && --*s.in_halt_after == 0) {
            s.in_halt_after.reset();
            s.in_halted = true;
            FeedIn(s);
            return;
        }
    }
}

void TakeOut(State& s, Urb urb) {
    if (s.out_halted) {  // released from a hold after the endpoint halted
        ++s.counts.halts;
        Complete(s, urb, -EPIPE, 0);
        return;
    }
    std::size_t take = urb.length;
    bool halt = false;
    if (s.out_halt_after && take >= *s.out_halt_after) {
        take = *s.out_halt_after;
        halt = true;
        s.out_halt_after.reset();
    } else if (s.out_halt_after) {
        *s.out_halt_after -= take;
    }
    const auto* begin = urb.buffer != nullptr ? urb.buffer->data : nullptr;
    const Bytes transfer(begin, begin + take);
    const auto now = Clock::now();
    if (take > 0 || !halt) {
        // A database stream holds while OUT transfers keep coming; any other transfer stands
        // alone. A transfer the device itself held back (a stall, a late take) continues it,
        // however long the device took.
        const bool held = urb.submitted < s.stall_until;
        if (s.stream != usb::OutStream::kDatabase ||
            (!held && now - s.last_out >= s.options.stream_gap)) {
            s.stream = usb::OutStream::kUndecided;
        }
        s.last_out = now;
        s.out_raw.push_back(transfer);
        for (const Bytes& reply : usb::HandleTransfer(s.data, s.stream, transfer)) {
            QueueReply(s, reply);
        }
    }
    if (halt) {
        s.out_halted = true;
        ++s.counts.halts;
        Complete(s, urb, -EPIPE, take);
    } else {
        Complete(s, urb, 0, take);
    }
    FeedIn(s);
    if (s.unplug_after) {
        if (take >= *s.unplug_after) {
            Disconnect(s);
        } else {
            *s.unplug_after -= take;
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
