// A pipe as the caller sees it: one end of a SOCK_SEQPACKET socket pair, so that write, read and
// close work on it as on any descriptor and one message is one USB transfer. A thread per pipe
// serves the other end and ends when the caller closes or the device goes.
//
// PIPE00: the thread takes each message and sends it as one bulk OUT transfer. It peeks the
// message and removes it only once the device has taken it all, and the caller's send buffer is
// as small as the kernel allows, so a write returns at most about one message ahead of the
// device. A close right after a write loses nothing: what is queued is still sent (for at most
// kDrainMs once the device stops taking it). When a transfer fails or the device goes, the thread
// closes its end and later writes fail with EPIPE.
//
// PIPE01: the thread keeps a bulk IN transfer pending while the pipe is open and hands each one
// that completes to the caller whole, as one message. A read with nothing to take fails with
// EAGAIN after kReadTimeoutMs; a read returns 0 only when the device has gone. Opening a pipe
// first cancels the transfer of any PIPE01 whose caller has closed, so that the device's answer
// to the new pipe's request cannot land there.
#pragma once

#include <memory>

#include "pipebridge/usb_bridge.h"

namespace pipebridge {

inline constexpr int kReadTimeoutMs = 3000;   // a caller's read on PIPE01
inline constexpr int kWriteTimeoutMs = 1000;  // a caller's write on PIPE00 while the device waits
inline constexpr int kSliceMs = 250;          // one libusb transfer, between checks for an end
inline constexpr int kDrainMs = 2000;         // after the caller closed PIPE00
inline constexpr int kSettleMs = 1000;        // an opening pipe waits for a closed PIPE01's end

// Each returns the caller's descriptor, or -1 with errno set.
int StartOutPipe(std::shared_ptr<ClaimedDevice> device);
int StartInPipe(std::shared_ptr<ClaimedDevice> device);

}  // namespace pipebridge
