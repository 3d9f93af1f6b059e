// Overlapped reads, writes and event waits on Windows: the kernel runs the operation and signals
// the caller's event; the layer keeps the OVERLAPPED record alive until the kernel is done with
// it, and collects the outcome with GetOverlappedResult.
#include <windows.h>

#include "qvlib/serial/win32_handle.h"
#include "qvlib/serial/win_codes.h"

namespace serial::platform {

PendingOp::~PendingOp() {
    if (!started || finished) return;
    // Still running: the kernel may write into the buffer and this record until the cancel has
    // completed, so wait for it.
    CancelIoEx(handle->handle, &ov);
    DWORD n = 0;
    ::GetOverlappedResult(handle->handle, &ov, &n, TRUE);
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
    if (events_out != nullptr) *events_out = events;
    finished = true;
    return true;
}

namespace {

bool Usable(const HandlePtr& handle) { return handle && !handle->closed; }

// Starts one operation with `start` (which issues the system call on op.ov and returns its BOOL)
// and hands it to its caller: completed, pending on the caller's structure, or failed.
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
    // An overlapped handle needs a structure with an event for the kernel to signal.
    if (ov == nullptr || !ov->event || !ov->event->IsValid()) return kErrorInvalidParameter;
    auto op = std::make_shared<PendingOp>(handle);
    op->event = ov->event;
    op->ov.hEvent = static_cast<HANDLE>(op->event->NativeHandle());
    op->events_out = events_out;
    ov->pending.reset();  // an earlier operation on the structure ends (or is waited for) first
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
        return ::ReadFile(handle->handle, buffer, size, n, handle->overlapped ? &op.ov : nullptr);
    });
}

int32_t WriteFile(const HandlePtr& handle, const void* data, uint32_t size, uint32_t* count,
                  Overlapped* ov) {
    if (count != nullptr) *count = 0;
    return Run(handle, count, ov, nullptr, [&](PendingOp& op, DWORD* n, DWORD*) {
        return ::WriteFile(handle->handle, data, size, n, handle->overlapped ? &op.ov : nullptr);
    });
}

int32_t WaitCommEvent(const HandlePtr& handle, uint32_t* events, Overlapped* ov) {
    return Run(handle, nullptr, ov, events, [&](PendingOp& op, DWORD*, DWORD* out) {
        return ::WaitCommEvent(handle->handle, out, handle->overlapped ? &op.ov : nullptr);
    });
}

uint32_t WaitOverlapped(Overlapped& ov, uint32_t timeout_ms) {
    if (!ov.event || !ov.event->IsValid()) return kWaitFailed;
    // A close from another thread cancels the operation, which signals this event too.
    switch (WaitForSingleObject(static_cast<HANDLE>(ov.event->NativeHandle()), timeout_ms)) {
        case WAIT_OBJECT_0:
            if (ov.pending) ov.pending->Collect(false);
            return kWaitObject0;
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
