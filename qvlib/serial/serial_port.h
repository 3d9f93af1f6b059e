// CSerialPort: the port as the library uses it. Opened by COM port number and baud rate with fixed
// line settings (8 data bits, no parity, one stop bit), written whole, and read as whatever
// arrives within a time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "qvlib/serial/line_stand_in.h"
#include "qvlib/serial/serial.h"

class CSerialPort {
public:
    CSerialPort();
    ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    bool Open(int port_number, int baud_rate);
    void Close();
    // Closes and opens the same port at another baud rate; false (and closed) on failure.
    bool Reopen(int baud_rate);
    bool IsOpen() const;
    int GetPortNumber() const { return port_number_; }
    // The rate the port was last opened at (0 before the first open).
    int GetBaudRate() const { return baud_rate_; }
    int GetLastResult() const { return last_result_.load(std::memory_order_relaxed); }

    // Writes all bytes, sending the rest after a write that ended short. False when a write
    // failed or took nothing (kErrorTimeout); `written` then counts what did go out.
    bool Write(const void* data, uint32_t size, uint32_t* written);
    // Waits up to the time-out for the first byte, then takes what is buffered, up to the
    // capacity, without waiting for more. The rest stays buffered for the next read.
    bool Read(void* buffer, uint32_t capacity, uint32_t* received, uint32_t timeout_ms);
    // Discards what has been received and not read yet (and what waits to be sent).
    bool Purge();

    // Closes the port for good, from any thread: I/O in flight fails at once, and later Open or
    // Reopen calls fail, so a command cannot bring the port back while its session stops.
    void Shutdown();
    // True once Shutdown has run: the port will not open again.
    bool IsShutDown() const { return shut_down_.load(); }

    serial::CSerial& Serial() { return port_; }

private:
    // How often one read or write clears a line error and tries again.
    static constexpr int kAbortRetries = 3;
    static constexpr uint32_t kWriteConstantMs = 2000;

    bool Fail(int32_t code);
    // After kErrorOperationAborted: clears the line's error state and says to try again, unless
    // the port was closed or the retries are spent.
    bool ClearAbort(int* aborts);

    // A test's stand-in for the platform line, looked up by port number at Open; set only by Open
    // and never cleared, so Shutdown from another thread always sees the line in use.
    std::atomic<serial::LineStandIn*> stand_in_{nullptr};
    serial::CSerial port_;
    serial::Overlapped overlapped_;
    std::atomic<int32_t> last_result_{0};
    std::atomic<bool> shut_down_{false};
    int port_number_ = 0;
    int baud_rate_ = 0;
    int write_per_byte_ms_ = 1;  // the write time-out per byte set at the last open
    // The read time-out last given to the port for Read, so that it is set only when it changes;
    // empty after an open, which sets the non-blocking read mode.
    std::optional<uint32_t> read_timeout_ms_;
};
