/*
 * Arms a thread that ends the whole process once a command's deadline plus kWatchdogGrace has
 * passed. The constructor starts the thread, and Run waits on the condition variable until the
 * fire time. The destructor disarms the watchdog under the mutex, wakes the thread and joins it.
 * If the wait times out first, Run writes the message, and with `json` a result line, straight to
 * the descriptors. It then calls _exit(kExitTimeout).
 */
#include "watchdog.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "session.h"

namespace qvctl {

Watchdog::Watchdog(std::chrono::steady_clock::time_point deadline, std::string command,
                   std::string message, bool json, int out_fd)
    : command_(std::move(command)), message_(std::move(message)), json_(json), out_fd_(out_fd) {
    // Started last, in the body, so the members Run reads are already set when the thread begins.
    thread_ = std::thread([this, fire = deadline + kWatchdogGrace] { Run(fire); });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the waiting predicate cannot miss it between its check and its
        // sleep.
        disarmed_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Watchdog::Run(std::chrono::steady_clock::time_point fire) {
    {
        std::unique_lock lock(mutex_);
        // Returns true only when disarmed, even if the wake comes right at `fire`.
        if (wake_.wait_until(lock, fire, [this] { return disarmed_; })) return;
    }
    // Plain writes to the descriptors: a thread stuck inside stdio may hold its lock.
    const std::string error = "qvctl: " + message_ + "\n";
    (void)!write(STDERR_FILENO, error.data(), error.size());
    if (json_) {
        nlohmann::json result = {{"event", "result"}, {"command", command_}};
        if (const int port = port_.load(std::memory_order_relaxed); port > 0) result["port"] = port;
        result["ok"] = false;
        result["exit"] = kExitTimeout;
        result["error"] = message_;
        const std::string line = result.dump() + "\n";
        (void)!write(out_fd_, line.data(), line.size());
    }
    // _exit skips destructors and atexit handlers, so a thread stuck in the library cannot hold up
    // the end.
    _exit(kExitTimeout);
}

}  // namespace qvctl
