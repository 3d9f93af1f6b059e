/*
 * PortWatch uses inotify for a port folder, or udev when no folder is given, and waits on that
 * source's descriptor with poll. Without any source it only sleeps.
 */
#include "port_watch.h"

#include <poll.h>

#include <chrono>
#include <thread>

namespace qvctl {

PortWatch::PortWatch(const std::string& port_dir)
    : source_(port_dir.empty() ? WatchTtyDevices() : WatchPortFolder(port_dir)) {
    if (source_ != nullptr) how_ = source_->How();
}

PortWatch::~PortWatch() = default;

bool PortWatch::Wait(int timeout_ms) {
    if (source_ == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return false;
    }
    pollfd p{source_->fd(), POLLIN, 0};
    // A time-out or a poll error both give false. Drain empties the queue, so the next Wait does
    // not return at once.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return source_->Drain();
}

}  // namespace qvctl
