// The Windows port: the communications API itself, with the layer's settings records translated
// to and from the device control block.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qvlib/serial/win32_handle.h"
#include "qvlib/serial/win_codes.h"

namespace serial::platform {
namespace {

void FromDcb(const DCB& dcb, CommState* s) {
    s->baud_rate = dcb.BaudRate;
    s->byte_size = dcb.ByteSize;
    s->parity = dcb.Parity;
    s->stop_bits = dcb.StopBits;
    s->parity_check = dcb.fParity != 0;
    s->out_cts_flow = dcb.fOutxCtsFlow != 0;
    s->out_dsr_flow = dcb.fOutxDsrFlow != 0;
    s->dtr_control = static_cast<uint8_t>(dcb.fDtrControl);
    s->rts_control = static_cast<uint8_t>(dcb.fRtsControl);
    s->out_x = dcb.fOutX != 0;
    s->in_x = dcb.fInX != 0;
    s->event_char = dcb.EvtChar;
}

void ToDcb(const CommState& s, DCB* dcb) {
    dcb->fBinary = TRUE;  // the only mode Windows supports
    dcb->BaudRate = s.baud_rate;
    dcb->ByteSize = s.byte_size;
    dcb->Parity = s.parity;
    dcb->StopBits = s.stop_bits;
    dcb->fParity = s.parity_check;
    dcb->fOutxCtsFlow = s.out_cts_flow;
    dcb->fOutxDsrFlow = s.out_dsr_flow;
    dcb->fDtrControl = s.dtr_control;
    dcb->fRtsControl = s.rts_control;
    dcb->fOutX = s.out_x;
    dcb->fInX = s.in_x;
    dcb->EvtChar = s.event_char;
}

constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;

int32_t Result(BOOL ok) { return ok ? kSuccess : LastErrorCode(); }

// GetDefaultCommConfigA takes the port's own name ("COM7"), not its device path ("\\.\COM7").
std::string FriendlyName(const std::string& device_name) {
    static const char kDevicePrefix[] = "\\\\.\\";
    if (device_name.rfind(kDevicePrefix, 0) == 0) {
        return device_name.substr(std::strlen(kDevicePrefix));
    }
    return device_name;
}

}  // namespace

void ProtocolDcb(DCB* dcb, bool with_flow) {
    dcb->DCBlength = sizeof *dcb;
    dcb->fBinary = TRUE;
    dcb->fAbortOnError = FALSE;
    dcb->fDsrSensitivity = FALSE;
    dcb->fNull = FALSE;
    dcb->fErrorChar = FALSE;
    dcb->fTXContinueOnXoff = TRUE;
    // Limits within any driver's queue, and distinct characters: SetCommState refuses equal ones.
    dcb->XonLim = 256;
    dcb->XoffLim = 256;
    if (dcb->XonChar == dcb->XoffChar) {
        dcb->XonChar = kXon;
        dcb->XoffChar = kXoff;
    }
    if (with_flow) {
        dcb->fOutxCtsFlow = FALSE;
        dcb->fOutxDsrFlow = FALSE;
        dcb->fOutX = FALSE;
        dcb->fInX = FALSE;
        dcb->fDtrControl = DTR_CONTROL_ENABLE;
        dcb->fRtsControl = RTS_CONTROL_ENABLE;
    }
}

int32_t OpenComm(const std::string& device_name, bool overlapped, HandlePtr* out) {
    out->reset();
    // No sharing: Windows refuses a second open of the port with ERROR_ACCESS_DENIED.
    HANDLE h = CreateFileA(device_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrorCode();
    // A path that is no communications device (a file, a pipe) is refused as on POSIX: "the
    // device does not work as a port".
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        CloseHandle(h);
        return kErrorGenFailure;
    }
    *out = std::make_shared<CommHandle>(h, overlapped);
    return kSuccess;
}

void CloseComm(const HandlePtr& handle) {
    if (!handle || handle->closed.exchange(true)) return;
    // Ends every operation pending on the handle, whichever thread started it: their waits wake
    // with ERROR_OPERATION_ABORTED. The handle itself goes with its last reference.
    CancelIoEx(handle->handle, nullptr);
    if (handle->closed_event != nullptr) SetEvent(handle->closed_event);
}

bool IsOverlapped(const CommHandle& handle) { return handle.overlapped; }

int32_t SetupComm(CommHandle& handle, uint32_t in_queue, uint32_t out_queue) {
    if (handle.closed) return kErrorInvalidHandle;
    return Result(::SetupComm(handle.handle, in_queue, out_queue));
}

int32_t GetCommState(CommHandle& handle, CommState* state) {
    if (handle.closed) return kErrorInvalidHandle;
    {
        std::lock_guard lock(handle.mutex);
        if (handle.state_set) {
            *state = handle.state;
            return kSuccess;
        }
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle.handle, &dcb)) return LastErrorCode();
    FromDcb(dcb, state);
    return kSuccess;
}

int32_t SetCommState(CommHandle& handle, const CommState& state) {
    if (handle.closed) return kErrorInvalidHandle;
    // The fields the layer does not know keep their values, but for those that would break the
    // protocol.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle.handle, &dcb)) return LastErrorCode();
    ToDcb(state, &dcb);
    ProtocolDcb(&dcb, false);
    if (!::SetCommState(handle.handle, &dcb)) return LastErrorCode();
    std::lock_guard lock(handle.mutex);
    handle.state_set = true;
    handle.state = state;
    return kSuccess;
}

int32_t GetCommTimeouts(CommHandle& handle, CommTimeouts* timeouts) {
    if (handle.closed) return kErrorInvalidHandle;
    COMMTIMEOUTS t{};
    if (!::GetCommTimeouts(handle.handle, &t)) return LastErrorCode();
    timeouts->read_interval = t.ReadIntervalTimeout;
    timeouts->read_total_multiplier = t.ReadTotalTimeoutMultiplier;
    timeouts->read_total_constant = t.ReadTotalTimeoutConstant;
    timeouts->write_total_multiplier = t.WriteTotalTimeoutMultiplier;
    timeouts->write_total_constant = t.WriteTotalTimeoutConstant;
    return kSuccess;
}

int32_t SetCommTimeouts(CommHandle& handle, const CommTimeouts& timeouts) {
    if (handle.closed) return kErrorInvalidHandle;
    COMMTIMEOUTS t{timeouts.read_interval, timeouts.read_total_multiplier,
                   timeouts.read_total_constant, timeouts.write_total_multiplier,
                   timeouts.write_total_constant};
    return Result(::SetCommTimeouts(handle.handle, &t));
}

int32_t SetCommMask(CommHandle& handle, uint32_t mask) {
    if (handle.closed) return kErrorInvalidHandle;
    return Result(::SetCommMask(handle.handle, mask));
}

int32_t PurgeComm(CommHandle& handle) {
    if (handle.closed) return kErrorInvalidHandle;
    // Without the abort flags: operations in flight go on.
    return Result(::PurgeComm(handle.handle, PURGE_RXCLEAR | PURGE_TXCLEAR));
}

int32_t ClearCommError(CommHandle& handle, uint32_t* in_queue) {
    *in_queue = 0;
    if (handle.closed) return kErrorInvalidHandle;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle.handle, &errors, &status)) return LastErrorCode();
    *in_queue = status.cbInQue;
    return kSuccess;
}

int32_t CancelIo(CommHandle& handle) {
    // CancelIo would cancel only what the calling thread started; the handle's I/O is meant.
    if (CancelIoEx(handle.handle, nullptr) || GetLastError() == ERROR_NOT_FOUND) return kSuccess;
    return LastErrorCode();
}

int32_t GetDefaultCommConfig(const std::string& device_name, CommConfig* config) {
    // The record with the provider's data after it: its size is asked for first.
    const std::string name = FriendlyName(device_name);
    DWORD size = sizeof(COMMCONFIG);
    std::vector<uint8_t> record;
    for (int attempt = 0; attempt < 2; ++attempt) {
        record.assign(std::max<DWORD>(size, sizeof(COMMCONFIG)), 0);
        auto* cc = reinterpret_cast<COMMCONFIG*>(record.data());
        cc->dwSize = static_cast<DWORD>(record.size());
        cc->dcb.DCBlength = sizeof cc->dcb;
        size = static_cast<DWORD>(record.size());
        if (::GetDefaultCommConfigA(name.c_str(), cc, &size)) {
            record.resize(
                std::max<DWORD>(std::min<DWORD>(size, record.size()), sizeof(COMMCONFIG)));
            FromDcb(cc->dcb, &config->state);
            config->record = std::move(record);
            return kSuccess;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= record.size()) break;
    }
    return LastErrorCode();
}

int32_t SetCommConfig(CommHandle& handle, const CommConfig& config) {
    if (handle.closed) return kErrorInvalidHandle;
    if (config.record.size() < sizeof(COMMCONFIG)) return SetCommState(handle, config.state);
    // The whole record, with what would break the protocol turned off, flow control included.
    std::vector<uint8_t> record = config.record;
    auto* cc = reinterpret_cast<COMMCONFIG*>(record.data());
    cc->dwSize = static_cast<DWORD>(record.size());
    ProtocolDcb(&cc->dcb, true);
    if (!::SetCommConfig(handle.handle, cc, static_cast<DWORD>(record.size()))) {
        // A provider that refuses its own record still gets the device control block.
        if (!::SetCommState(handle.handle, &cc->dcb)) return LastErrorCode();
    }
    CommState state;
    FromDcb(cc->dcb, &state);
    std::lock_guard lock(handle.mutex);
    handle.state_set = true;
    handle.state = state;
    return kSuccess;
}

}  // namespace serial::platform
