// The Windows port handle and its overlapped operations, shared by the files of the Windows layer
// only.
#pragma once

#include <windows.h>
// <windows.h> maps GetDefaultCommConfig to its ANSI or wide form; here it is the layer's own
// function (which calls GetDefaultCommConfigA).
#undef GetDefaultCommConfig

#include <atomic>
#include <mutex>
#include <vector>

#include "qvlib/serial/comm_platform.h"
#include "qvlib/serial/parking_lot.h"

namespace serial::platform {

// Turns off, in a device control block, what would break the device's protocol and what the
// layer's settings records do not carry (drivers keep these between handles, so another program
// may have left them set): abort on error (after one framing error every read and write fails
// with ERROR_OPERATION_ABORTED until ClearCommError), DSR sensitivity, NUL stripping, error-character
// replacement; XON/XOFF limits and characters that SetCommState accepts. `with_flow` also turns
// off the flow control the layer does carry (CTS/DSR output flow, XON/XOFF, DTR and RTS enabled
// plainly), as when a port is opened; SetFlowControl sets it again where a caller asks.
void ProtocolDcb(DCB* dcb, bool with_flow);

class CommHandle {
public:
    CommHandle(HANDLE handle, bool overlapped)
        : handle(handle),
          overlapped(overlapped),
          closed_event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~CommHandle() {
        CloseHandle(handle);
        if (closed_event != nullptr) CloseHandle(closed_event);
    }
    CommHandle(const CommHandle&) = delete;
    CommHandle& operator=(const CommHandle&) = delete;

    // The communications handle; closed only when the last reference goes, so that an operation
    // in flight never sees it reused for another object.
    const HANDLE handle;
    const bool overlapped;
    // Set by CloseComm before it cancels the handle's I/O; an operation started after the
    // cancel sees it and cancels itself.
    std::atomic<bool> closed{false};
    // Signalled by CloseComm, so that a wait on an operation wakes even when the driver does not
    // complete the cancel.
    const HANDLE closed_event;

    // The settings as last set. Windows reports them back from the device control block as
    // set; Wine's driver for a pseudo-terminal does not (fParity and EvtChar come back 0, the
    // parity as the terminal has it), so the getters report what was set, as on POSIX.
    std::mutex mutex;  // guards the two fields below
    bool state_set = false;
    CommState state;
};

// One overlapped operation. The kernel writes into `ov`, `events` and the buffer until the
// operation has completed, so the operation owns all three (reads land in `buffer` and are copied
// to the caller's on collection; writes go out from a copy) and is never freed before: when its
// last owner lets go of it while it runs, it is cancelled and, if the cancel does not complete
// within kCancelBoundMs, parked (ParkingLot) until it does. Used by one thread at a time (the
// one that holds the Overlapped it is pending on).
struct PendingOp : ParkingLot::Op {
    explicit PendingOp(HandlePtr h) : handle(std::move(h)) {}
    ~PendingOp() override;
    PendingOp(const PendingOp&) = delete;
    PendingOp& operator=(const PendingOp&) = delete;

    // Collects the outcome once the kernel has completed the operation: false while it runs.
    bool Collect(bool wait);
    void Cancel() override;
    bool WaitDone(uint32_t ms) override;

    HandlePtr handle;
    HANDLE own_event = nullptr;  // the event in ov.hEvent: the operation's own, as long as ov
    OVERLAPPED ov{};
    std::vector<uint8_t> buffer;     // what the kernel reads into or writes from
    uint8_t* read_target = nullptr;  // the caller's buffer, filled on collection
    DWORD events = 0;                // WaitCommEvent's output, copied to events_out on completion
    uint32_t* events_out = nullptr;
    bool started = false;  // the kernel holds `ov` until finished
    bool finished = false;
    int32_t result = 0;
    uint32_t count = 0;
};

// How long giving up on a running operation waits for its cancel before parking it.
constexpr uint32_t kCancelBoundMs = 500;

}  // namespace serial::platform
