// The last guarantee behind every time-out: whatever a library call does, qvctl ends no later
// than a second after its deadline. The polling loops end a command at its deadline; the
// watchdog is for a call that does not come back (a port close waiting on a stuck thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qvctl {

// How long after its deadline a command may still be ending before the watchdog ends it.
constexpr auto kWatchdogGrace = std::chrono::seconds(1);

class Watchdog {
public:
    // Armed until destroyed: at `deadline` + kWatchdogGrace it writes "qvctl: <message>" to
    // standard error and, with `json`, a result object {"event":"result","command":...,"ok":false,
    // "exit":4,...} to `out_fd` (qvctl's output), and ends the process with _exit(4).
    Watchdog(std::chrono::steady_clock::time_point deadline, std::string command,
             std::string message, bool json, int out_fd);
    ~Watchdog();  // disarms it
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The port the result object names, once known.
    void SetPort(int port) { port_.store(port, std::memory_order_relaxed); }

private:
    void Run(std::chrono::steady_clock::time_point fire);

    const std::string command_;
    const std::string message_;
    const bool json_;
    const int out_fd_;
    std::atomic<int> port_{0};  // relaxed: read only to name the port in the last words
    std::mutex mutex_;          // guards disarmed_
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::thread thread_;
};

}  // namespace qvctl
