// Overlapped reads, writes and event waits on Windows: the kernel runs the operation and signals
// the operation's own event; the layer keeps the operation (its OVERLAPPED record and buffer)
// alive until the kernel is done with it, and collects the outcome with GetOverlappedResult.
#include <windows.h>

#include <cstring>

#include "qvlib/serial/win32_handle.h"
#include "qvlib/serial/win_codes.h"

namespace serial::platform {

PendingOp::~PendingOp() {
    // Only ever destroyed once the kernel is done with it (Retire, below, sees to that).
    if (own_event != nullptr) CloseHandle(own_event);
}

bool PendingOp::Collect(bool wait) {
    if (finished || !started) return true;
    DWORD n = 0;
    if (::GetOverlappedResult(handle->handle, &ov, &n, wait ? TRUE : FALSE)) {
        result = kSuccess;
    } else {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return false;
        result = static_cast<int32_t>(error);
    }
    count = n;
    if (read_target != nullptr && count > 0) {
        std::memcpy(read_target, buffer.data(), std::min<size_t>(count, buffer.size()));
    }
    if (events_out != nullptr) *events_out = events;
    finished = true;
    return true;
}

void PendingOp::Cancel() { CancelIoEx(handle->handle, &ov); }

bool PendingOp::WaitDone(uint32_t ms) {
    if (finished || !started) return true;
    if (WaitForSingleObject(own_event, ms) != WAIT_OBJECT_0) return false;
    DWORD n = 0;
    return ::GetOverlappedResult(handle->handle, &ov, &n, FALSE) ||
           GetLastError() != ERROR_IO_INCOMPLETE;
}

namespace {

bool Usable(const HandlePtr& handle) { return handle && !handle->closed; }

// The deleter of every overlapped operation: one still running is cancelled and, if the cancel
// does not complete in time, parked until it does.
void RetireOp(PendingOp* op) {
    Parked().Retire(std::unique_ptr<ParkingLot::Op>(op), kCancelBoundMs);
}

// Starts one operation with `start` (which issues the system call on op.ov, into op.buffer when
// overlapped, and returns its BOOL) and hands it to its caller: completed, pending on the
// caller's structure, or failed.
template <typename Start>
int32_t Run(const HandlePtr& handle, uint32_t* count, Overlapped* ov, uint32_t* events_out,
            Start start) {
    if (!Usable(handle)) return kErrorInvalidHandle;
    if (!handle->overlapped) {
        // Synchronous handle: the call blocks until done; no structure may be given.
        if (ov != nullptr) return kErrorInvalidParameter;
        PendingOp op(handle);
        DWORD n = 0;
        DWORD events = 0;
        BOOL ok = start(op, &n, &events);
        if (!ok) return LastErrorCode();
        if (count != nullptr) *count = n;
        if (events_out != nullptr) *events_out = events;
        return kSuccess;
    }
    // An overlapped handle needs a structure with an event for the caller's waits.
    if (ov == nullptr || !ov->event || !ov->event->IsValid()) return kErrorInvalidParameter;
    // Operations given up on earlier and completed since are freed now.
    Parked().Sweep();
    ov->pending.reset();  // an earlier operation on the structure ends (or is parked) first
    ov->event->Reset();
    std::shared_ptr<PendingOp> op(new PendingOp(handle), &RetireOp);
    op->own_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (op->own_event == nullptr) return LastErrorCode();
    op->ov.hEvent = op->own_event;
    op->events_out = events_out;
    op->started = true;
    BOOL ok = start(*op, nullptr, &op->events);
    if (!ok) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            op->started = false;  // nothing was queued
            op->finished = true;
            op->result = static_cast<int32_t>(error);
            ov->pending = op;
            return op->result;
        }
        ov->pending = op;
        // A close that came between the caller's check and the start has already cancelled
        // what was there; this operation cancels itself.
        if (handle->closed) CancelIoEx(handle->handle, &op->ov);
        return kErrorIoPending;
    }
    op->Collect(true);  // completed at once: the count is there
    ov->pending = op;
    if (count != nullptr) *count = op->count;
    return op->result;
}

}  // namespace

int32_t ReadFile(const HandlePtr& handle, void* buffer, uint32_t size, uint32_t* count,
                 Overlapped* ov) {
    if (count != nullptr) *count = 0;
    return Run(handle, count, ov, nullptr, [&](PendingOp& op, DWORD* n, DWORD*) {
        if (!handle->overlapped) return ::ReadFile(handle->handle, buffer, size, n, nullptr);
        op.buffer.resize(size);
        op.read_target = static_cast<uint8_t*>(buffer);
        return ::ReadFile(handle->handle, op.buffer.data(), size, n, &op.ov);
    });
}

int32_t WriteFile(const HandlePtr& handle, const void* data, uint32_t size, uint32_t* count,
                  Overlapped* ov) {
    if (count != nullptr) *count = 0;
    return Run(handle, count, ov, nullptr, [&](PendingOp& op, DWORD* n, DWORD*) {
        if (!handle->overlapped) return ::WriteFile(handle->handle, data, size, n, nullptr);
        const auto* bytes = static_cast<const uint8_t*>(data);
        op.buffer.assign(bytes, bytes + size);
        return ::WriteFile(handle->handle, op.buffer.data(), size, n, &op.ov);
    });
}

int32_t WaitCommEvent(const HandlePtr& handle, uint32_t* events, Overlapped* ov) {
    return Run(handle, nullptr, ov, events, [&](PendingOp& op, DWORD*, DWORD* out) {
        return ::WaitCommEvent(handle->handle, out, handle->overlapped ? &op.ov : nullptr);
    });
}

uint32_t WaitOverlapped(Overlapped& ov, uint32_t timeout_ms) {
    if (!ov.event || !ov.event->IsValid()) return kWaitFailed;
    if (!ov.pending || ov.pending->finished || !ov.pending->started) {
        // Nothing runs on the structure: its own event tells (set when an operation completed
        // at once).
        switch (WaitForSingleObject(static_cast<HANDLE>(ov.event->NativeHandle()), timeout_ms)) {
            case WAIT_OBJECT_0: return kWaitObject0;
            case WAIT_TIMEOUT: return kWaitTimeout;
            default: return kWaitFailed;
        }
    }
    PendingOp& op = *ov.pending;
    const HANDLE waits[2] = {op.own_event, op.handle->closed_event};
    const DWORD count = op.handle->closed_event != nullptr ? 2 : 1;
    switch (WaitForMultipleObjects(count, waits, FALSE, timeout_ms)) {
        case WAIT_OBJECT_0:
            op.Collect(false);
            ov.event->Set();
            return kWaitObject0;
        case WAIT_OBJECT_0 + 1:
            // Closed from another thread, which cancelled the operation: its end is waited for
            // within a bound; a driver that does not complete the cancel leaves the operation to
            // be parked when the caller lets go of it.
            if (WaitForSingleObject(op.own_event, kCancelBoundMs) == WAIT_OBJECT_0) {
                op.Collect(false);
                ov.event->Set();
                return kWaitObject0;
            }
            SetLastError(ERROR_OPERATION_ABORTED);
            return kWaitFailed;
        case WAIT_TIMEOUT: return kWaitTimeout;
        default: return kWaitFailed;
    }
}

int32_t GetOverlappedResult(Overlapped& ov, uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (!ov.pending) return kErrorInvalidParameter;
    if (!ov.pending->Collect(false)) return kErrorIoIncomplete;
    if (count != nullptr) *count = ov.pending->count;
    return ov.pending->result;
}

}  // namespace serial::platform
