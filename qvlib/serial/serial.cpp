/*
 * Each CSerial operation resets the last result, copies the handle and event under the mutex with
 * Take, and calls the platform layer on those copies, so a Close from another thread only drops
 * the stored pointers while any call in progress keeps its own reference. Settings changes go
 * through Modify, which reads a settings group, edits it and writes it back. Read, Write and
 * WaitForEvent go through RunIo, which either leaves a started operation on the caller's
 * overlapped structure or waits on an internal one itself.
 */
#include "qvlib/serial/serial.h"

#include <algorithm>
#include <cstring>

namespace serial {

using platform::CommState;
using platform::CommTimeouts;

uint32_t WaitForOverlapped(Overlapped& ov, uint32_t timeout_ms) {
    return platform::WaitOverlapped(ov, timeout_ms);
}

int32_t OverlappedResult(Overlapped& ov, uint32_t* count) {
    return platform::GetOverlappedResult(ov, count);
}

CSerial::~CSerial() { Close(); }

// Both pointers are copied under the one lock, so a caller never gets a handle from one open
// paired with the event from another.
CSerial::Snapshot CSerial::Take() const {
    std::lock_guard lock(mutex_);
    return {handle_, overlapped_event_};
}

// Returning the code lets each method end with `return Store(...)`.
int32_t CSerial::Store(int32_t code) {
    last_result_.store(code, std::memory_order_relaxed);
    return code;
}

bool CSerial::IsOpen() const {
    std::lock_guard lock(mutex_);
    return handle_ != nullptr;
}

int32_t CSerial::Open(const char* device, uint32_t in_queue, uint32_t out_queue, bool overlapped) {
    // Reset first, so an early success does not leave an earlier failure in the last result.
    Store(kSuccess);
    // A second Open on an open object fails and leaves the existing handle in place.
    if (IsOpen()) return Store(kErrorAlreadyInitialized);
    if (device == nullptr) return Store(kErrorInvalidParameter);
    platform::HandlePtr handle;
    int32_t code = platform::OpenComm(device, overlapped, &handle);
    if (code != kSuccess) return Store(code);
    std::shared_ptr<util::CEvent> event;
    // Only overlapped opens get an event; RunIo uses a null event to refuse caller structures and
    // finite time-outs.
    if (overlapped) {
        event = std::make_shared<util::CEvent>(util::CEvent::Kind::Manual);
        if (!event->IsValid()) {
            code = platform::LastErrorCode();
            // The handle is not yet in handle_, so each failure here must close it itself.
            platform::CloseComm(handle);
            return Store(code);
        }
    }
    // Queue sizes 0 and 0 skip SetupComm and keep the driver's sizes.
    if (in_queue != 0 || out_queue != 0) {
        code = platform::SetupComm(*handle, in_queue, out_queue);
        if (code != kSuccess) {
            platform::CloseComm(handle);
            return Store(code);
        }
    }
    {
        // The handle is published only after every step that can fail, so a failed Open never
        // leaves the object half open.
        std::lock_guard lock(mutex_);
        handle_ = handle;
        overlapped_event_ = event;
    }
    SetEventMask(kEvBreak | kEvErr | kEvRxChar);
    // Open reports this outcome; the configuration steps below do not change it.
    int32_t result = SetReadMode(kReadNonBlocking);
    // The system's default configuration, applied whole with what would break the protocol turned
    // off. Where the platform has none (POSIX terminals) the device's settings stay as they are;
    // where reading it failed, the current settings are applied without flow control, so that
    // none of it stays as another program left it.
    platform::CommConfig config;
    const int32_t got = platform::GetDefaultCommConfig(device, &config);
    if (got == kSuccess) {
        platform::SetCommConfig(*handle, config);
    } else if (got != kErrorNotSupported &&
               platform::GetCommState(*handle, &config.state) == kSuccess) {
        // A default-constructed state supplies the plain DTR and RTS control values.
        const platform::CommState plain;
        config.state.out_cts_flow = config.state.out_dsr_flow = false;
        config.state.out_x = config.state.in_x = false;
        config.state.dtr_control = plain.dtr_control;
        config.state.rts_control = plain.rts_control;
        platform::SetCommConfig(*handle, config);
    }
    return Store(result);
}

// Close always reports success, also on an object that was never opened; CloseComm returns at once
// for the null handle that swap leaves then.
int32_t CSerial::Close() {
    Store(kSuccess);
    platform::HandlePtr handle;
    {
        std::lock_guard lock(mutex_);
        // The swap empties handle_ under the lock, and CloseComm runs outside it so a slow close
        // does not hold the mutex.
        handle.swap(handle_);
        overlapped_event_.reset();
    }
    platform::CloseComm(handle);
    return kSuccess;
}

int32_t CSerial::ReadState(CommState* state) {
    Store(kSuccess);
    auto s = Take();
    if (!s.handle) return Store(kErrorInvalidHandle);
    return Store(platform::GetCommState(*s.handle, state));
}

// For example, Configure reads the whole state, changes four fields and writes it back, so every
// other field keeps its current value.
template <typename Settings, typename Change>
int32_t CSerial::Modify(int32_t (*get)(platform::CommHandle&, Settings*),
                        int32_t (*set)(platform::CommHandle&, const Settings&), Change change) {
    Store(kSuccess);
    auto s = Take();
    if (!s.handle) return Store(kErrorInvalidHandle);
    Settings settings;
    int32_t code = get(*s.handle, &settings);
    if (code != kSuccess) return Store(code);
    change(settings);
    return Store(set(*s.handle, settings));
}

int32_t CSerial::Configure(uint32_t baud_rate, uint8_t data_bits, uint8_t parity,
                           uint8_t stop_bits) {
    return ModifyState([&](CommState& state) {
        state.baud_rate = baud_rate;
        state.byte_size = data_bits;
        state.parity = parity;
        state.stop_bits = stop_bits;
        // Parity checking follows the parity choice; GetParity reports 0 whenever checking is off.
        state.parity_check = parity != 0;
    });
}

int32_t CSerial::SetEventCharacter(char character, bool adjust_mask) {
    // On failure ModifyState has already stored the code, so the last result is returned.
    if (ModifyState([&](CommState& state) { state.event_char = character; }) != kSuccess) {
        return GetLastResult();
    }
    // Reads the cached mask and adds kEvRxFlag, keeping the other bits.
    if (adjust_mask) return SetEventMask(GetEventMask() | kEvRxFlag);
    return kSuccess;
}

int32_t CSerial::SetEventMask(uint32_t mask) {
    Store(kSuccess);
    auto s = Take();
    if (!s.handle) return Store(kErrorInvalidHandle);
    int32_t code = platform::SetCommMask(*s.handle, mask);
    // The mask is cached only once the platform accepted it; GetEventMask and TakeEvents use this
    // copy.
    if (code == kSuccess) event_mask_ = mask;
    return Store(code);
}

int32_t CSerial::SetFlowControl(int mode) {
    Store(kSuccess);
    if (!Take().handle) return Store(kErrorInvalidHandle);
    // Only the three FlowControl values, 0 to 2, are accepted.
    if (mode < kFlowNone || mode > kFlowSoftware) return Store(kErrorInvalidArg);
    bool hardware = mode == kFlowHardware;
    bool software = mode == kFlowSoftware;
    return ModifyState([&](CommState& state) {
        state.out_cts_flow = hardware;
        state.out_dsr_flow = hardware;
        // Hardware flow sets both DTR and RTS handshakes, which is exactly what GetFlowControl
        // checks to report kFlowHardware.
        state.dtr_control =
            hardware ? platform::kDtrControlHandshake : platform::kDtrControlDisable;
        state.rts_control =
            hardware ? platform::kRtsControlHandshake : platform::kRtsControlDisable;
        state.out_x = software;
        state.in_x = software;
    });
}

int32_t CSerial::SetReadMode(int mode) {
    Store(kSuccess);
    if (!Take().handle) return Store(kErrorInvalidHandle);
    if (mode != kReadNonBlocking && mode != kReadBlocking) return Store(kErrorInvalidArg);
    return ModifyTimeouts([&](CommTimeouts& timeouts) {
        // Non-blocking sets interval kInfinite with zero totals, a read that returns at once with
        // what is buffered; blocking sets all three to zero.
        timeouts.read_interval = mode == kReadBlocking ? 0 : kInfinite;
        timeouts.read_total_multiplier = 0;
        timeouts.read_total_constant = 0;
    });
}

int32_t CSerial::GetBaudRate() {
    CommState s;
    return ReadState(&s) == kSuccess ? static_cast<int32_t>(s.baud_rate) : -1;
}

int32_t CSerial::GetDataBits() {
    CommState s;
    return ReadState(&s) == kSuccess ? s.byte_size : -1;
}

int32_t CSerial::GetParity() {
    CommState s;
    if (ReadState(&s) != kSuccess) return -1;
    return s.parity_check ? s.parity : 0;
}

int32_t CSerial::GetStopBits() {
    CommState s;
    return ReadState(&s) == kSuccess ? s.stop_bits : -1;
}

int32_t CSerial::GetFlowControl() {
    CommState s;
    if (ReadState(&s) != kSuccess) return -1;
    if (s.dtr_control == platform::kDtrControlHandshake &&
        s.rts_control == platform::kRtsControlHandshake) {
        return kFlowHardware;
    }
    // Software flow is reported only when both directions use XON/XOFF; a mixed setting reads as
    // kFlowNone.
    if (s.out_x && s.in_x) return kFlowSoftware;
    return kFlowNone;
}

uint32_t CSerial::GetEventMask() {
    Store(kSuccess);
    // 0 is also a valid mask, so a caller tells failure apart by the last result.
    if (!Take().handle) {
        Store(kErrorInvalidHandle);
        return 0;
    }
    return event_mask_;
}

char CSerial::GetEventCharacter() {
    CommState s;
    return ReadState(&s) == kSuccess ? s.event_char : 0;
}

int32_t CSerial::Purge() {
    Store(kSuccess);
    auto s = Take();
    if (!s.handle) return Store(kErrorInvalidHandle);
    return Store(platform::PurgeComm(*s.handle));
}

int32_t CSerial::CancelPendingIo() {
    Store(kSuccess);
    auto s = Take();
    if (!s.handle) return Store(kErrorInvalidHandle);
    return Store(platform::CancelIo(*s.handle));
}

uint32_t CSerial::TakeEvents() {
    // Events outside the mask are dropped: received Break and RxChar with a mask of RxChar alone
    // yields RxChar, and the word is cleared either way.
    uint32_t events = received_events_ & event_mask_;
    received_events_ = 0;
    return events;
}

int32_t CSerial::SetReadTotalTimeout(uint32_t total_ms) {
    return ModifyTimeouts([&](CommTimeouts& timeouts) {
        timeouts.read_interval = 0;
        timeouts.read_total_multiplier = 0;
        // A constant of 0 means "no limit" to the platform.
        timeouts.read_total_constant = total_ms == kInfinite ? 0 : std::max<uint32_t>(total_ms, 1);
    });
}

int32_t CSerial::SetWriteTimeouts(uint32_t per_byte_ms, uint32_t constant_ms) {
    return ModifyTimeouts([&](CommTimeouts& timeouts) {
        timeouts.write_total_multiplier = per_byte_ms;
        timeouts.write_total_constant = constant_ms;
    });
}

int32_t CSerial::GetWriteTimeouts(uint32_t* per_byte_ms, uint32_t* constant_ms) {
    Store(kSuccess);
    auto s = Take();
    if (!s.handle) return Store(kErrorInvalidHandle);
    CommTimeouts timeouts;
    // The code is stored before the comparison, so the failure returned is the one just stored.
    if (Store(platform::GetCommTimeouts(*s.handle, &timeouts)) != kSuccess) return GetLastResult();
    *per_byte_ms = timeouts.write_total_multiplier;
    *constant_ms = timeouts.write_total_constant;
    return kSuccess;
}

uint32_t CSerial::QueuedBytes() {
    Store(kSuccess);
    auto s = Take();
    if (!s.handle) {
        Store(kErrorInvalidHandle);
        return 0;
    }
    uint32_t queued = 0;
    // 0 means both an empty queue and a failure; the last result tells them apart.
    return Store(platform::ClearCommError(*s.handle, &queued)) == kSuccess ? queued : 0;
}

// The overlapped I/O pattern shared by WaitForEvent, Write and Read.
template <typename Start>
int32_t CSerial::RunIo(Overlapped* ov, uint32_t timeout_ms, uint32_t* count, Start start) {
    Store(kSuccess);
    if (count != nullptr) *count = 0;
    auto s = Take();
    if (!s.handle) return Store(kErrorInvalidHandle);
    // Without an event (a non-overlapped open) the only form allowed is a call that waits without
    // limit.
    if (!s.event && (ov != nullptr || timeout_ms != kInfinite)) {
        return Store(kErrorInvalidFunction);
    }
    Overlapped internal;
    // With no caller structure but an event, the operation runs on a local structure sharing the
    // port's event, and this method waits for it.
    bool own_wait = ov == nullptr && s.event != nullptr;
    if (own_wait) {
        internal.event = s.event;
        ov = &internal;
    }
    int32_t code = start(s.handle, ov);
    if (code == kSuccess) {
        // An operation that finished at once still signals the event, so a caller waiting on its
        // structure sees it complete.
        if (ov != nullptr) ov->event->Set();
        return Store(kSuccess);
    }
    if (code != kErrorIoPending) return Store(code);
    // The started operation stays on the caller's structure; WaitForOverlapped and
    // OverlappedResult finish it.
    if (!own_wait) return Store(kSuccess);  // the caller waits on its own structure
    switch (platform::WaitOverlapped(internal, timeout_ms)) {
        case kWaitObject0: return Store(platform::GetOverlappedResult(internal, count));
        // On time-out the handle's pending I/O is cancelled before reporting kErrorTimeout.
        case kWaitTimeout: platform::CancelIo(*s.handle); return Store(kErrorTimeout);
        default: {
            int32_t error = platform::LastErrorCode();
            // A failed wait with no last error still reports a failure, kErrorGenFailure.
            return Store(error != kSuccess ? error : kErrorGenFailure);
        }
    }
}

int32_t CSerial::WaitForEvent(Overlapped* ov, uint32_t timeout_ms) {
    return RunIo(ov, timeout_ms, nullptr, [this](const platform::HandlePtr& h, Overlapped* o) {
        // The platform wait fills received_events_, which TakeEvents later reads and clears.
        return platform::WaitCommEvent(h, &received_events_, o);
    });
}

int32_t CSerial::WriteString(const char* text, uint32_t* written, Overlapped* ov,
                             uint32_t timeout_ms) {
    // A null text writes zero bytes rather than reading through the pointer.
    return Write(text, text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0, written, ov,
                 timeout_ms);
}

int32_t CSerial::Write(const void* data, uint32_t size, uint32_t* written, Overlapped* ov,
                       uint32_t timeout_ms) {
    return RunIo(ov, timeout_ms, written, [&](const platform::HandlePtr& h, Overlapped* o) {
        return platform::WriteFile(h, data, size, written, o);
    });
}

int32_t CSerial::Read(void* buffer, uint32_t capacity, uint32_t* read, Overlapped* ov,
                      uint32_t timeout_ms) {
    return RunIo(ov, timeout_ms, read, [&](const platform::HandlePtr& h, Overlapped* o) {
        return platform::ReadFile(h, buffer, capacity, read, o);
    });
}

}  // namespace serial
