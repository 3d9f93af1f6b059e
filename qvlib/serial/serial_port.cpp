#include "qvlib/serial/serial_port.h"

#include <algorithm>
#include <mutex>

#include "qvlib/serial/port_names.h"
#include "qvlib/util/diagnostics.h"

using namespace serial;

namespace serial {
namespace {

// The stand-ins by port number (1 to 256; others cannot be installed). Guarded by the mutex. Both
// are trivially destructible, so a session thread that reopens its port while the process runs
// its exit handlers, before the library's teardown has stopped it, still finds them intact.
constexpr int kMaxStandInPort = 256;
std::mutex g_stand_in_mutex;
LineStandIn* g_stand_ins[kMaxStandInPort + 1] = {};

bool InRange(int port_number) {
    return static_cast<unsigned>(port_number) - 1u < unsigned{kMaxStandInPort};
}

}  // namespace

void InstallLineStandIn(int port_number, LineStandIn* line) {
    if (!InRange(port_number)) return;
    std::lock_guard lock(g_stand_in_mutex);
    g_stand_ins[port_number] = line;
}

LineStandIn* FindLineStandIn(int port_number) {
    if (!InRange(port_number)) return nullptr;
    std::lock_guard lock(g_stand_in_mutex);
    return g_stand_ins[port_number];
}

}  // namespace serial

CSerialPort::CSerialPort() {
    overlapped_.event = std::make_shared<util::CEvent>(util::CEvent::Kind::Manual);
}

CSerialPort::~CSerialPort() { Close(); }

bool CSerialPort::Fail(int32_t code) {
    last_result_.store(code, std::memory_order_relaxed);
    return false;
}

bool CSerialPort::Open(int port_number, int baud_rate) {
    if (shut_down_.load()) return Fail(kErrorInvalidHandle);
    if (LineStandIn* line = FindLineStandIn(port_number)) {
        stand_in_.store(line);
        if (!line->Open(baud_rate)) return Fail(kErrorFileNotFound);
        if (shut_down_.load()) {
            line->Close();
            return Fail(kErrorInvalidHandle);
        }
        port_number_ = port_number;
        baud_rate_ = baud_rate;
        last_result_.store(kSuccess, std::memory_order_relaxed);
        return true;
    }
    std::string path = DevicePathForName(ComDeviceName(port_number));
    if (path.empty()) return Fail(kErrorFileNotFound);
    if (port_.Open(path.c_str(), 0, 0, true) != kSuccess) return Fail(port_.GetLastResult());
    auto step_failed = [this] {
        int32_t code = port_.GetLastResult();
        port_.Close();
        return Fail(code);
    };
    if (port_.Configure(static_cast<uint32_t>(baud_rate), 8, 0, 0) != kSuccess)
        return step_failed();
    if (port_.Purge() != kSuccess) return step_failed();
    if (port_.SetReadMode(CSerial::kReadNonBlocking) != kSuccess) return step_failed();
    // Write time-outs of our own, not what another program left in the driver: a write ends after
    // twice the line's time for its bytes and a constant, and Write sends the rest.
    write_per_byte_ms_ = std::max(1, 20000 / std::max(baud_rate, 1) + 1);
    if (port_.SetWriteTimeouts(static_cast<uint32_t>(write_per_byte_ms_), kWriteConstantMs) !=
        kSuccess)
        return step_failed();
    read_timeout_ms_.reset();
    // A Shutdown that raced with this open must still win.
    if (shut_down_.load()) {
        port_.Close();
        return Fail(kErrorInvalidHandle);
    }
    port_number_ = port_number;
    baud_rate_ = baud_rate;
    last_result_.store(kSuccess, std::memory_order_relaxed);
    return true;
}

void CSerialPort::Close() {
    if (LineStandIn* line = stand_in_.load()) line->Close();
    if (port_.IsOpen()) port_.Close();
    // A completed wait keeps its operation, and with it a reference to the handle, on our
    // overlapped structure; the descriptor is released only with the last reference, so without
    // this a reopen of the same device would find it still held and fail.
    overlapped_.pending.reset();
}

bool CSerialPort::IsOpen() const {
    if (LineStandIn* line = stand_in_.load()) return line->IsOpen();
    return port_.IsOpen();
}

bool CSerialPort::Purge() {
    if (LineStandIn* line = stand_in_.load()) return line->Purge();
    int32_t code = port_.Purge();
    last_result_.store(code, std::memory_order_relaxed);
    return code == kSuccess;
}

bool CSerialPort::Reopen(int baud_rate) {
    if (!IsOpen()) return Fail(kErrorInvalidHandle);
    Close();
    return Open(port_number_, baud_rate);
}

void CSerialPort::Shutdown() {
    shut_down_.store(true);
    if (LineStandIn* line = stand_in_.load()) line->Close();
    port_.Close();
}

bool CSerialPort::ClearAbort(int* aborts) {
    // A driver set to abort on errors fails every operation with kErrorOperationAborted after a
    // line error (a framing error, a break) until the error is cleared; clearing it and trying
    // again is the cure, where taking it as a time-out would fail every read until the
    // command's deadline. An abort of our own (a close, a cancel) is no such error.
    if (shut_down_.load() || !IsOpen() || *aborts >= kAbortRetries) return false;
    ++*aborts;
    util::Diagnostic(port_number_, "[CSerialPort] line error cleared\n");
    if (LineStandIn* line = stand_in_.load()) {
        line->ClearError();
    } else {
        port_.QueuedBytes();  // ClearCommError
    }
    return true;
}

bool CSerialPort::Write(const void* data, uint32_t size, uint32_t* written) {
    // A write may end short: a driver's write time-out ends it with what went out so far and
    // success. The rest is sent as long as each write takes something; one that takes nothing
    // fails the whole write (its time-out ran out), with the count of what did go out.
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t total = 0;
    int aborts = 0;
    if (written != nullptr) *written = 0;
    while (total < size) {
        uint32_t count = 0;
        int32_t code = kSuccess;
        const uint32_t rest = size - total;
        if (LineStandIn* line = stand_in_.load()) {
            if (!line->Write(bytes + total, rest, &count)) code = line->FailureCode();
        } else {
            // The driver ends the write at its time-out; should it not, it is cancelled a little
            // later.
            const uint64_t bound = uint64_t{rest} * static_cast<uint32_t>(write_per_byte_ms_) +
                                   kWriteConstantMs + 1000;
            code = port_.Write(bytes + total, rest, &count, nullptr,
                               static_cast<uint32_t>(std::min<uint64_t>(bound, kInfinite - 1)));
        }
        if (code == kErrorOperationAborted && ClearAbort(&aborts)) continue;
        if (code == kSuccess && count == 0) code = kErrorTimeout;
        total += std::min(count, size - total);
        if (written != nullptr) *written = total;
        if (code != kSuccess) return Fail(code);
    }
    last_result_.store(kSuccess, std::memory_order_relaxed);
    return true;
}

bool CSerialPort::Read(void* buffer, uint32_t capacity, uint32_t* received, uint32_t timeout_ms) {
    *received = 0;
    if (LineStandIn* line = stand_in_.load()) {
        for (int aborts = 0;;) {
            if (line->Read(buffer, capacity, received, timeout_ms)) break;
            const int32_t code = line->FailureCode();
            if (code == kErrorOperationAborted && ClearAbort(&aborts)) continue;
            return Fail(code == kErrorOperationAborted ? code : kErrorTimeout);
        }
        last_result_.store(kSuccess, std::memory_order_relaxed);
        return true;
    }
    // The first byte is one read of one byte that the driver ends at the time-out, the rest what
    // the driver reports queued, read by its count. Both Windows and Wine honour this on an
    // overlapped handle; an event wait (WaitCommEvent) and a read that returns at once with what
    // is buffered (time-outs MAXDWORD/0/0) are not honoured by Wine on a pseudo-terminal.
    if (read_timeout_ms_ != timeout_ms) {
        if (port_.SetReadTotalTimeout(timeout_ms) != kSuccess) {
            last_result_.store(port_.GetLastResult(), std::memory_order_relaxed);
            util::Diagnostic(port_number_, "[CSerialPort::Read] Error WaitEvent\n");
            return false;
        }
        read_timeout_ms_ = timeout_ms;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (capacity == 0) {
        last_result_.store(kSuccess, std::memory_order_relaxed);
        return true;
    }
    // The driver ends the read at the time-out; should it not, the read is cancelled a little
    // later, and a byte that came in between is still taken.
    constexpr uint32_t kDriverSlackMs = 500;
    constexpr uint32_t kCancelWaitMs = 2000;
    uint32_t wait = kWaitFailed;
    uint32_t first = 0;
    int32_t code = kSuccess;
    bool cancelled = false;
    for (int aborts = 0;;) {
        if (port_.Read(bytes, 1, nullptr, &overlapped_, timeout_ms) != kSuccess) {
            if (port_.GetLastResult() == kErrorOperationAborted && ClearAbort(&aborts)) continue;
            last_result_.store(port_.GetLastResult(), std::memory_order_relaxed);
            util::Diagnostic(port_number_, "[CSerialPort::Read] Error WaitEvent\n");
            return false;
        }
        wait = WaitForOverlapped(overlapped_, timeout_ms >= kInfinite - kDriverSlackMs
                                                  ? kInfinite
                                                  : timeout_ms + kDriverSlackMs);
        if (wait == kWaitTimeout) {
            port_.CancelPendingIo();
            cancelled = true;
            wait = WaitForOverlapped(overlapped_, kCancelWaitMs);
        }
        first = 0;
        code = wait == kWaitObject0 ? OverlappedResult(overlapped_, &first) : kSuccess;
        // Nothing may stay pending on our own structure after we return.
        overlapped_.pending.reset();
        if (wait == kWaitObject0 && code == kErrorOperationAborted && !cancelled &&
            ClearAbort(&aborts))
            continue;
        break;
    }
    if (wait != kWaitObject0) {
        util::Diagnostic(port_number_, "[CSerialPort::Read] Error not WAIT_OBJECT_0\n");
        return Fail(-1);
    }
    // Windows ends a read at its time-out with success and 0 bytes, Wine with ERROR_TIMEOUT; a
    // read we cancelled ends as aborted. On a port still open each is the time-out.
    const bool timed_out =
        code == kSuccess || code == kErrorTimeout || (code == kErrorOperationAborted && cancelled);
    if (first == 0 && timed_out && port_.IsOpen()) {
        util::Diagnostic(port_number_, "[CSerialPort::Read] Error Timeout. %d\n",
                         static_cast<int>(timeout_ms));
        return Fail(kErrorTimeout);
    }
    if (code != kSuccess || first == 0) {
        last_result_.store(code != kSuccess ? code : kErrorInvalidHandle,
                           std::memory_order_relaxed);
        util::Diagnostic(port_number_, "[CSerialPort::Read] Error Read\n");
        return false;
    }
    uint32_t total = first;
    while (total < capacity) {
        const uint32_t queued = port_.QueuedBytes();
        uint32_t count = 0;
        if (port_.GetLastResult() != kSuccess ||
            (queued > 0 && port_.Read(bytes + total, std::min(queued, capacity - total), &count,
                                      nullptr, kInfinite) != kSuccess)) {
            last_result_.store(port_.GetLastResult(), std::memory_order_relaxed);
            util::Diagnostic(port_number_, "[CSerialPort::Read] Error Read\n");
            return false;
        }
        if (count == 0) break;
        total += count;
    }
    *received = total;
    last_result_.store(kSuccess, std::memory_order_relaxed);
    return true;
}
