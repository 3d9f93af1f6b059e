// What the umockdev worker thread (which runs the usbfs handler), the emulator's own timer thread
// and the public API share. Everything here is guarded by State::mu; umockdev objects referenced
// from it are only touched with mu held.
#pragma once

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb/device_data.h"
#include "sim/usbemu/poll_gate.h"
#include "sim/usbemu/usb_emulator.h"

namespace z31sim::usbemu {

using Clock = std::chrono::steady_clock;

// One submitted URB. Holds a reference on its umockdev data: the URB struct in the host's memory
// and, for a non-empty transfer, its buffer. Changes to them reach the host when the reap that
// returns the URB completes.
struct Urb {
    UMockdevIoctlClient* client = nullptr;  // not owned; the URB goes when its client does
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    std::size_t length = 0;
    std::size_t filled = 0;         // IN bytes handed over so far
    Clock::time_point submitted{};  // release time of a held OUT URB
};

// One open descriptor on a device node.
struct ClientState {
    std::string devnode;
    bool claimed = false;
    std::deque<Urb> done;  // completed, waiting to be reaped, oldest first
};

struct State {
    mutable std::mutex mu;
    // Signalled when OUT data was taken and when the timer thread has something to do.
    mutable std::condition_variable changed;

    EmulatorOptions options;

    // Device data and what arrived.
    usb::DeviceData data;
    usb::OutStream stream = usb::OutStream::kUndecided;
    Clock::time_point last_out{};
    std::vector<Bytes> out_raw;
    std::deque<Bytes> in_queue;  // IN packets not yet handed to a URB (empty: a ZLP)
    DeviceShape shape;           // the device plugged in now (options.shape is the next one)
    bool driver_bound = false;   // a kernel driver holds interface 0
    std::optional<std::size_t> late_after;  // stream bytes before OUT URBs are held late_delay
    std::chrono::milliseconds late_delay{0};
    std::optional<std::size_t> out_halt_after;  // OUT bytes still to take before halting
    bool out_halted = false;
    std::optional<std::size_t> in_halt_after;  // IN packets still to hand before halting
    bool in_halted = false;

    // URBs and the hosts' descriptors.
    std::deque<Urb> pending_in;  // IN URBs waiting for a reply, oldest first
    std::deque<Urb> held_out;    // OUT URBs held by a stall, oldest first
    Clock::time_point stall_until{};
    std::map<UMockdevIoctlClient*, ClientState> clients;
    std::map<std::string, std::unique_ptr<PollGate>> gates;  // by device node, kept for life

    // The device on the bus.
    bool plugged = false;
    std::string devnode;                      // empty while unplugged
    std::optional<std::size_t> unplug_after;  // OUT bytes still to take before unplugging
    bool unplug_due = false;                  // the timer thread is to unplug
    bool stop = false;                        // the timer thread is to end

    UsbCounts counts;
};

// The device's side of the URB traffic; each expects `s.mu` to be held.

// Queues one reply as the packets the device sends for it.
void QueueReply(State& s, const Bytes& reply);
// Hands queued IN packets to waiting IN URBs: a URB completes on a short packet, a zero-length
// packet or when it is full.
void FeedIn(State& s);
// Takes the OUT URB's bytes and completes it.
void TakeOut(State& s, Urb urb);
// Releases held OUT URBs whose stall has ended.
void ReleaseHeld(State& s, Clock::time_point now);
// The device is gone: every pending and held URB completes with -ENODEV.
void FailPending(State& s);
// Puts `urb` on its client's reap list with `status` and `actual` bytes.
void Complete(State& s, Urb urb, int status, std::size_t actual);
// Drops a URB's references.
void Release(Urb& urb);
// The device is gone: pending URBs fail, later requests fail with ENODEV, and the timer thread
// is asked to take it out of the testbed. No effect while unplugged.
void UnplugNow(State& s);
// Opens the poll gate of each node whose clients have URBs to reap, closes the others.
void UpdateGates(State& s);

// The usbfs ioctl handler ("handle-ioctl" of umockdev's UMockdevIoctlBase) and the end of a
// host descriptor ("client-vanished"); `state` is the State.
gboolean HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer state);
void ClientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer state);

}  // namespace z31sim::usbemu
