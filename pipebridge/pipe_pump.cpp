#include "pipebridge/pipe_pump.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pipebridge/usb_errors.h"

namespace pipebridge {

// Guarded by the device's in_mutex: transfer's submission and cancellation, submitted (a
// transfer is in flight) and stop (the pump is to end; set by the pump or by a new pipe once
// the caller has closed). completed is set by the transfer's callback on whichever thread handles
// libusb's events and read by the pump: both go through std::atomic_ref (release on store,
// acquire on load), so the transfer's status and length written before the callback are seen
// whole. libusb itself also reads it, as for its own synchronous calls.
struct InPump {
    int fd = -1;  // the pump's end of the socket pair
    libusb_transfer* transfer = nullptr;
    bool submitted = false;
    bool stop = false;
    int completed = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// The largest transfer the protocol has is 512 bytes; an IN transfer asks for that much, rounded
// up to whole packets so that a device never overflows it.
constexpr std::size_t kInTransferSize = 512;
constexpr std::size_t kFirstOutBuffer = 64 * 1024;

bool SetTimeout(int fd, int option, int ms) {
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// The caller's end has been closed: nothing more will come (what is queued can still be read).
bool CallerClosed(int fd) {
    pollfd p{fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Sends one message as bulk OUT transfers until the device has taken all of it. False when the
// device has gone, refuses it, or the caller closed and the device took nothing for kDrainMs.
bool SendOut(ClaimedDevice& device, int fd, std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    std::optional<Clock::time_point> drain_deadline;
    while (sent < size) {
        if (device.Gone()) return false;
        int done = 0;
        const int result = libusb_bulk_transfer(device.handle, device.out_endpoint, data + sent,
                                                static_cast<int>(size - sent), &done, kSliceMs);
        if (done > 0) drain_deadline.reset();
        sent += static_cast<std::size_t>(done > 0 ? done : 0);
        if (result == 0) continue;
        if (result == LIBUSB_ERROR_TIMEOUT) {
            if (!CallerClosed(fd)) continue;
            const auto now = Clock::now();
            if (!drain_deadline) drain_deadline = now + std::chrono::milliseconds(kDrainMs);
            if (now >= *drain_deadline) return false;
            continue;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) device.SetGone();
        if (result == LIBUSB_ERROR_PIPE) libusb_clear_halt(device.handle, device.out_endpoint);
        return false;
    }
    return true;
}

void RunOut(std::shared_ptr<ClaimedDevice> device, int fd) {
    std::vector<std::uint8_t> buffer(kFirstOutBuffer);
    for (;;) {
        if (device->Gone()) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, kSliceMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) break;
        if (ready == 0) continue;
        if ((p.revents & POLLIN) == 0) break;  // closed, nothing queued
        const ssize_t size =
            recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        if (size == 0) {
            // End of stream once the caller has closed; otherwise an empty message, which carries
            // nothing to send.
            if ((p.revents & POLLHUP) != 0) break;
            recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            continue;
        }
        if (static_cast<std::size_t>(size) > buffer.size()) {
            buffer.resize(static_cast<std::size_t>(size));
            continue;  // peek it again whole
        }
        const bool sent = SendOut(*device, fd, buffer.data(), static_cast<std::size_t>(size));
        // Only now does the message leave the caller's send buffer, letting its next write in.
        recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (!sent) break;
    }
    close(fd);
}

// Hands one IN transfer to the caller as one message. False when the caller has closed.
bool Deliver(int fd, const std::uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        // A caller that reads nothing for a long time loses this transfer, as it would lose a
        // device's answer it never asked for; it keeps the pipe.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void LIBUSB_CALL InDone(libusb_transfer* transfer) {
    std::atomic_ref<int>(*static_cast<int*>(transfer->user_data))
        .store(1, std::memory_order_release);
}

bool Completed(InPump& pump) {
    return std::atomic_ref<int>(pump.completed).load(std::memory_order_acquire) != 0;
}

// Waits for the pump's transfer to complete, handling libusb's events meanwhile (or waiting for
// the thread that does). Cancels it once the caller has closed, the device has gone or event
// handling fails; a cancelled transfer completes too.
void WaitIn(ClaimedDevice& device, InPump& pump) {
    bool cancelled = false;
    while (!Completed(pump)) {
        timeval tv{0, kSliceMs * 1000};
        const int result =
            libusb_handle_events_timeout_completed(device.context, &tv, &pump.completed);
        if (Completed(pump) || cancelled) continue;
        const bool failed = result < 0 && result != LIBUSB_ERROR_INTERRUPTED;
        if (failed || device.Gone() || CallerClosed(pump.fd)) {
            std::lock_guard lock(device.in_mutex);
            pump.stop = true;
            libusb_cancel_transfer(pump.transfer);
            cancelled = true;
        }
    }
}

void RunIn(std::shared_ptr<ClaimedDevice> device, std::shared_ptr<InPump> pump) {
    std::size_t size = kInTransferSize;
    if (device->in_packet_size > 0) {
        const std::size_t packet = device->in_packet_size;
        size = (size + packet - 1) / packet * packet;
    }
    std::vector<std::uint8_t> buffer(size);
    const int fd = pump->fd;
    for (;;) {
        if (device->Gone() || CallerClosed(fd)) break;
        {
            std::lock_guard lock(device->in_mutex);
            if (pump->stop) break;
            std::atomic_ref<int>(pump->completed).store(0, std::memory_order_release);
            libusb_fill_bulk_transfer(pump->transfer, device->handle, device->in_endpoint,
                                      buffer.data(), static_cast<int>(buffer.size()), InDone,
                                      &pump->completed, 0);
            const int submitted = libusb_submit_transfer(pump->transfer);
            if (submitted != 0) {
                if (submitted == LIBUSB_ERROR_NO_DEVICE) device->SetGone();
                break;
            }
            pump->submitted = true;
        }
        WaitIn(*device, *pump);
        {
            std::lock_guard lock(device->in_mutex);
            pump->submitted = false;
        }
        const libusb_transfer& done = *pump->transfer;
        // Whatever came is one transfer, also when it ended otherwise: a device whose answer
        // fills whole packets ends it with no short packet.
        if (done.actual_length > 0 &&
            !Deliver(fd, buffer.data(), static_cast<std::size_t>(done.actual_length))) {
            break;
        }
        if (done.status == LIBUSB_TRANSFER_COMPLETED || done.status == LIBUSB_TRANSFER_OVERFLOW ||
            done.status == LIBUSB_TRANSFER_TIMED_OUT) {
            continue;
        }
        if (done.status == LIBUSB_TRANSFER_STALL) {
            libusb_clear_halt(device->handle, device->in_endpoint);
            continue;
        }
        if (done.status == LIBUSB_TRANSFER_NO_DEVICE) device->SetGone();
        break;  // cancelled (the caller closed) or failed
    }
    {
        std::lock_guard lock(device->in_mutex);
        std::erase(device->in_pumps, pump);
        device->in_changed.notify_all();
    }
    libusb_free_transfer(pump->transfer);
    pump->transfer = nullptr;
    // The caller's next read returns 0: the device has gone, or its pipe can carry nothing more.
    close(fd);
}

// Before a new pipe is handed out, the transfer of every IN pump whose caller has closed is
// cancelled and the pump awaited (at most kSettleMs): a device answers into whichever IN
// transfer is pending, so the answer to the new pipe's request would otherwise land in a
// transfer that nobody reads any more.
void SettleIn(ClaimedDevice& device) {
    std::unique_lock lock(device.in_mutex);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
    for (;;) {
        bool stale = false;
        for (const std::shared_ptr<InPump>& pump : device.in_pumps) {
            if (!CallerClosed(pump->fd)) continue;
            stale = true;
            if (pump->stop) continue;
            pump->stop = true;
            if (pump->submitted) libusb_cancel_transfer(pump->transfer);
        }
        if (!stale) return;
        if (device.in_changed.wait_until(lock, deadline) == std::cv_status::timeout) return;
    }
}

// A socket pair whose first end goes to the caller, with the time-out of its one direction.
bool MakePair(int fds[2], int caller_option, int caller_ms) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    if (!SetTimeout(fds[0], caller_option, caller_ms)) {
        const int error = errno;
        close(fds[0]);
        close(fds[1]);
        errno = error;
        return false;
    }
    return true;
}

template <typename Run>
int Start(std::shared_ptr<ClaimedDevice> device, int fds[2], Run run) {
    try {
        std::thread(run, std::move(device), fds[1]).detach();
    } catch (const std::exception&) {
        close(fds[0]);
        close(fds[1]);
        errno = EAGAIN;
        return -1;
    }
    return fds[0];
}

}  // namespace

int StartOutPipe(std::shared_ptr<ClaimedDevice> device) {
    SettleIn(*device);
    int fds[2];
    if (!MakePair(fds, SO_SNDTIMEO, kWriteTimeoutMs)) return -1;
    // The smallest send buffer the kernel allows (it rounds up): a write waits while the device
    // has not taken the one before.
    const int smallest = 1;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    return Start(std::move(device), fds, RunOut);
}

int StartInPipe(std::shared_ptr<ClaimedDevice> device) {
    SettleIn(*device);
    int fds[2];
    if (!MakePair(fds, SO_RCVTIMEO, kReadTimeoutMs)) return -1;
    // A transfer the caller never reads is dropped after this long rather than holding the pump.
    SetTimeout(fds[1], SO_SNDTIMEO, kWriteTimeoutMs);
    auto pump = std::make_shared<InPump>();
    pump->fd = fds[1];
    pump->transfer = libusb_alloc_transfer(0);
    if (pump->transfer == nullptr) {
        close(fds[0]);
        close(fds[1]);
        errno = ENOMEM;
        return -1;
    }
    {
        std::lock_guard lock(device->in_mutex);
        device->in_pumps.push_back(pump);
    }
    try {
        std::thread(RunIn, device, pump).detach();
    } catch (const std::exception&) {
        std::lock_guard lock(device->in_mutex);
        std::erase(device->in_pumps, pump);
        libusb_free_transfer(pump->transfer);
        close(fds[0]);
        close(fds[1]);
        errno = EAGAIN;
        return -1;
    }
    return fds[0];
}

}  // namespace pipebridge
