// Events on Windows event objects: the CEvent is the kernel event itself, so an overlapped
// operation can signal it and WaitForMultipleObjects gives the lowest signalled index.
#include <windows.h>

#include <vector>

#include "qvlib/serial/win_codes.h"
#include "qvlib/util/event.h"

namespace util {

CEvent::CEvent(Kind kind, bool initially_set)
    : handle_(CreateEventA(nullptr, kind == Kind::Manual ? TRUE : FALSE,
                           initially_set ? TRUE : FALSE, nullptr)),
      kind_(kind) {}

CEvent::~CEvent() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

bool CEvent::IsValid() const { return handle_ != nullptr; }

bool CEvent::Set() { return handle_ != nullptr && SetEvent(handle_) != 0; }

bool CEvent::Reset() { return handle_ != nullptr && ResetEvent(handle_) != 0; }

bool CEvent::TryConsume() {
    if (kind_ == Kind::Manual) return true;
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

uint32_t CEvent::Wait(uint32_t timeout_ms) { return WaitAny({this}, timeout_ms); }

uint32_t CEvent::WaitAny(std::initializer_list<CEvent*> events, uint32_t timeout_ms) {
    std::vector<HANDLE> handles;
    for (CEvent* e : events) {
        if (e == nullptr || e->handle_ == nullptr) return serial::kWaitFailed;
        handles.push_back(e->handle_);
    }
    if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) return serial::kWaitFailed;
    // The kernel consumes an auto-reset signal with the wait and reports the lowest index.
    DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                          timeout_ms);
    if (result < WAIT_OBJECT_0 + handles.size())
        return serial::kWaitObject0 + (result - WAIT_OBJECT_0);
    if (result == WAIT_TIMEOUT) return serial::kWaitTimeout;
    return serial::kWaitFailed;
}

}  // namespace util
