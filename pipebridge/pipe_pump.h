// The pipes of one claimed device as the caller sees them: each is one end of a socket pair, so
// that send, read and close work on it as on any descriptor. Two threads per claimed device serve
// the other ends, for as long as the claim lasts (the device stays connected), not per pipe.
//
// PIPE00 (SOCK_SEQPACKET, one message is one OUT transfer): one OUT queue per device. The OUT
// thread serves the open PIPE00s in the order they were opened, one message at a time from the
// oldest that has one, so frames written through a pipe closed a moment ago go out before those
// of the pipe opened after it. A message is peeked, sent as bulk OUT transfers until the device
// has taken all of it, and only then removed; the caller's send buffer is the kernel's smallest,
// so a write runs at most about one message ahead of the device. A STALL is cleared and the rest
// of the transfer tried again, at most kStallRetries times in a row without progress.
//   Drain: a caller that must know its bytes arrived shuts down its writing side
//   (shutdown(fd, SHUT_WR)) after the last write and reads one byte: 1 once the device has taken
//   everything the pipe carried, 0 when something was dropped (refused, stalled past the retries,
//   not taken within kDrainMs, or the device went). A message that was dropped also ends the
//   pipe: later writes fail with EPIPE, rather than go on as if nothing had happened. A plain
//   close loses nothing either: what is queued is still sent, for at most kDrainMs once the
//   device stops taking it.
//
// PIPE01 (SOCK_STREAM, the caller reads bytes): the IN thread reads only while a PIPE01 is open,
// one packet per bulk IN transfer (a packet ends the transfer, whether the device sends short
// packets, zero-length packets or an unbroken run of full ones), and appends what came to the
// newest open PIPE01. The caller's end has the largest receive low-water mark, so a read of N
// bytes returns once N bytes have come: the user point read's 64, 512 and 512 each get exactly
// their part however the device split or joined its replies. A read returns fewer only when
// kReadTimeoutMs passes first, fails with EAGAIN when nothing came at all, and returns 0 only
// once the device has gone. A STALL on IN is cleared and the read goes on (kStallRetries in a
// row without data stop it; the caller's read then times out).
#pragma once

#include <memory>

namespace pipebridge {

struct ClaimedDevice;

inline constexpr int kReadTimeoutMs = 3000;   // a caller's read on PIPE01
inline constexpr int kWriteTimeoutMs = 1000;  // a caller's write on PIPE00 while the device waits
inline constexpr int kSliceMs = 250;          // one OUT libusb transfer, between checks for an end
inline constexpr int kInSliceMs = 100;        // one IN libusb transfer while a PIPE01 is open
inline constexpr int kDrainMs = 5000;         // after the caller closed or shut down PIPE00
inline constexpr int kStallRetries = 5;       // STALLs in a row cleared before giving up
inline constexpr int kIdleWakeMs = 1000;      // an idle thread looks whether the device went

// The two threads of one claimed device. Made with the claim, ended (and joined) before it is
// released; every pipe end still open is then closed, so callers see the end.
class DeviceIo {
public:
    explicit DeviceIo(ClaimedDevice& device);
    ~DeviceIo();
    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    // Each returns the caller's descriptor, or -1 with errno set.
    int OpenOut();
    int OpenIn();

private:
    struct Shared;
    void RunOut();
    void RunIn();

    ClaimedDevice& device_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace pipebridge
