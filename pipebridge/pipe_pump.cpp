#include "pipebridge/pipe_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pipebridge/usb_bridge.h"

namespace pipebridge {

// What the caller-facing calls and the two threads share. Guarded by mutex: the pipe lists, stop
// and the ended flags. wake (an eventfd) tells the OUT thread that a pipe was added or that it is to stop;
// in_changed tells the IN thread the same.
struct DeviceIo::Shared {
    struct OutPipe {
        int fd = -1;  // the bridge's end
    };
    std::mutex mutex;
    std::condition_variable in_changed;
    std::deque<OutPipe> out_pipes;  // oldest first
    std::vector<int> in_pipes;      // bridge ends, oldest first; the last one is fed
    std::vector<int> silent_in;     // PIPE01s no longer fed (stalled past the retries)
    bool stop = false;
    bool out_ended = false;  // the OUT thread has closed its pipes: no new PIPE00 is served
    bool in_ended = false;   // the same for the IN thread and PIPE01
    int wake = -1;
    std::thread out_thread;
    std::thread in_thread;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFirstOutBuffer = 64 * 1024;
constexpr std::uint8_t kDrained = 1;
constexpr std::uint8_t kDropped = 0;

bool SetTimeout(int fd, int option, int ms) {
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// The caller has closed its end, or shut down its writing side: nothing more will come (what is
// queued can still be read).
bool CallerEnded(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The caller has closed its end altogether: nobody reads what the bridge would say.
bool CallerClosed(int fd) {
    pollfd p{fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Tells a caller that waits for the drain how it went, then closes the bridge's end.
void EndOut(int fd, bool drained) {
    if (!CallerClosed(fd)) {
        const std::uint8_t status = drained ? kDrained : kDropped;
        send(fd, &status, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(fd);
}

// Sends one message as bulk OUT transfers until the device has taken all of it. False when the
// device has gone, refuses it, stalls past the retries, or takes nothing for kDrainMs after the
// caller ended.
bool SendOut(ClaimedDevice& device, int fd, std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    int stalls = 0;
    std::optional<Clock::time_point> drain_deadline;
    while (sent < size) {
        if (device.Gone()) return false;
        int done = 0;
        const int result = libusb_bulk_transfer(device.handle, device.out_endpoint, data + sent,
                                                static_cast<int>(size - sent), &done, kSliceMs);
        if (done > 0) {
            drain_deadline.reset();
            stalls = 0;
            sent += static_cast<std::size_t>(done);
        }
        if (result == 0) continue;
        if (result == LIBUSB_ERROR_TIMEOUT) {
            if (!CallerEnded(fd)) continue;
            const auto now = Clock::now();
            if (!drain_deadline) drain_deadline = now + std::chrono::milliseconds(kDrainMs);
            if (now >= *drain_deadline) return false;
            continue;
        }
        if (result == LIBUSB_ERROR_PIPE) {
            // The device halted the endpoint: clear it and send the rest again.
            if (++stalls > kStallRetries) return false;
            const int cleared = libusb_clear_halt(device.handle, device.out_endpoint);
            if (cleared == LIBUSB_ERROR_NO_DEVICE) device.SetGone();
            if (cleared != 0) return false;
            continue;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) device.SetGone();
        return false;
    }
    return true;
}

// Appends what came to the caller's byte stream. False when the caller has closed or reads
// nothing for the send time-out (what came is then lost, as an answer nobody asked for).
bool Deliver(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Closes both ends of a pipe that will not be handed out and fails with `error`.
int Refuse(const int fds[2], int error) {
    close(fds[0]);
    close(fds[1]);
    errno = error;
    return -1;
}

}  // namespace

DeviceIo::DeviceIo(ClaimedDevice& device) : device_(device), shared_(std::make_shared<Shared>()) {
    shared_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    shared_->out_thread = std::thread([this] { RunOut(); });
    try {
        shared_->in_thread = std::thread([this] { RunIn(); });
    } catch (...) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stop = true;
        }
        const std::uint64_t one = 1;
        (void)!write(shared_->wake, &one, sizeof one);
        shared_->out_thread.join();
        close(shared_->wake);
        throw;
    }
}

DeviceIo::~DeviceIo() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->in_changed.notify_all();
    const std::uint64_t one = 1;
    (void)!write(shared_->wake, &one, sizeof one);
    shared_->out_thread.join();
    shared_->in_thread.join();
    close(shared_->wake);
}

int DeviceIo::OpenOut() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    if (!SetTimeout(fds[0], SO_SNDTIMEO, kWriteTimeoutMs)) {
        return Refuse(fds, errno);
    }
    // The smallest send buffer the kernel allows (it rounds up): a write waits while the device
    // has not taken the one before.
    const int smallest = 1;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->out_ended) {  // the device went a moment ago
            return Refuse(fds, ENODEV);
        }
        shared_->out_pipes.push_back({fds[1]});
    }
    const std::uint64_t one = 1;
    (void)!write(shared_->wake, &one, sizeof one);
    return fds[0];
}

int DeviceIo::OpenIn() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    const int all = INT_MAX;
    if (!SetTimeout(fds[0], SO_RCVTIMEO, kReadTimeoutMs) ||
        setsockopt(fds[0], SOL_SOCKET, SO_RCVLOWAT, &all, sizeof all) != 0 ||
        !SetTimeout(fds[1], SO_SNDTIMEO, kWriteTimeoutMs)) {
        return Refuse(fds, errno);
    }
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->in_ended) {  // the device went a moment ago
            return Refuse(fds, ENODEV);
        }
        shared_->in_pipes.push_back(fds[1]);
    }
    shared_->in_changed.notify_all();
    return fds[0];
}

void DeviceIo::RunOut() {
    Shared& s = *shared_;
    std::vector<std::uint8_t> buffer(kFirstOutBuffer);
    std::vector<pollfd> polled;
    for (;;) {
        std::deque<Shared::OutPipe> pipes;
        {
            std::lock_guard lock(s.mutex);
            if (s.stop) break;
            pipes = s.out_pipes;
        }
        if (device_.Gone()) break;
        polled.assign(1, pollfd{s.wake, POLLIN, 0});
        for (const auto& p : pipes) polled.push_back({p.fd, POLLIN | POLLRDHUP, 0});
        const int ready = poll(polled.data(), polled.size(), kIdleWakeMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (polled[0].revents != 0) {
            std::uint64_t count;
            (void)!read(s.wake, &count, sizeof count);
        }
        // One message from the oldest pipe that has one; a pipe whose caller has ended and whose
        // queue is empty is finished.
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            const short revents = polled[i + 1].revents;
            if (revents == 0) continue;
            const int fd = pipes[i].fd;
            const ssize_t size =
                recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            bool finished = false;
            bool drained = true;
            if (size < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                finished = true;
                drained = false;
            } else if (size == 0) {
                // End of stream once the caller has ended; otherwise an empty message.
                if ((revents & (POLLRDHUP | POLLHUP)) != 0) {
                    finished = true;
                } else {
                    recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                }
            } else if (static_cast<std::size_t>(size) > buffer.size()) {
                buffer.resize(static_cast<std::size_t>(size));
                break;  // peek it again whole
            } else {
                const bool sent =
                    SendOut(device_, fd, buffer.data(), static_cast<std::size_t>(size));
                // Only now does the message leave the caller's send buffer, letting its next
                // write in.
                recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (!sent) {
                    finished = true;
                    drained = false;
                }
            }
            if (finished) {
                {
                    std::lock_guard lock(s.mutex);
                    std::erase_if(s.out_pipes, [fd](const auto& p) { return p.fd == fd; });
                }
                EndOut(fd, drained);
            }
            break;
        }
    }
    std::lock_guard lock(s.mutex);
    for (const auto& p : s.out_pipes) EndOut(p.fd, false);
    s.out_pipes.clear();
    s.out_ended = true;
}

void DeviceIo::RunIn() {
    Shared& s = *shared_;
    const std::size_t packet = device_.in_packet_size > 0 ? device_.in_packet_size : 512;
    std::vector<std::uint8_t> buffer(packet);
    int stalls = 0;
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            for (;;) {
                if (s.stop || device_.Gone()) break;
                // Pipes whose callers have closed go.
                for (auto* list : {&s.in_pipes, &s.silent_in}) {
                    std::erase_if(*list, [](int fd) {
                        if (!CallerClosed(fd)) return false;
                        close(fd);
                        return true;
                    });
                }
                if (!s.in_pipes.empty()) break;
                s.in_changed.wait_for(lock, std::chrono::milliseconds(kIdleWakeMs));
            }
            if (s.stop || device_.Gone()) break;
        }
        int got = 0;
        const int result = libusb_bulk_transfer(device_.handle, device_.in_endpoint, buffer.data(),
                                                static_cast<int>(buffer.size()), &got, kInSliceMs);
        // What came goes to the newest pipe open now: the program opens a new PIPE01 before it
        // sends the request that this may answer.
        int target = -1;
        {
            std::lock_guard lock(s.mutex);
            if (!s.in_pipes.empty()) target = s.in_pipes.back();
        }
        if (got > 0) {
            stalls = 0;
            if (target >= 0) Deliver(target, buffer.data(), static_cast<std::size_t>(got));
        }
        if (result == 0 || result == LIBUSB_ERROR_TIMEOUT || result == LIBUSB_ERROR_OVERFLOW) {
            continue;
        }
        if (result == LIBUSB_ERROR_PIPE) {
            const int cleared = libusb_clear_halt(device_.handle, device_.in_endpoint);
            if (cleared == LIBUSB_ERROR_NO_DEVICE) device_.SetGone();
            if (++stalls > kStallRetries || cleared != 0) {
                // The device keeps refusing: this pipe gets nothing more; its reads time out.
                std::lock_guard lock(s.mutex);
                if (target >= 0) {
                    std::erase(s.in_pipes, target);
                    s.silent_in.push_back(target);
                }
                stalls = 0;
            }
            continue;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            device_.SetGone();
            break;
        }
        // Anything else: try again after a pause rather than spin on a failing endpoint.
        std::this_thread::sleep_for(std::chrono::milliseconds(kInSliceMs));
    }
    // The device has gone or the claim ends: every reader sees the end.
    std::lock_guard lock(s.mutex);
    for (auto* list : {&s.in_pipes, &s.silent_in}) {
        for (int fd : *list) close(fd);
        list->clear();
    }
    s.in_ended = true;
}

}  // namespace pipebridge
