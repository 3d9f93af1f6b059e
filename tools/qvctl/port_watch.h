// Tells when serial ports may have come or gone: inotify on the port folder when one is set
// ($QVLIB_PORT_DIR, the simulator's), else udev's events for tty devices. Each way of watching is
// a file of its own (port_watch_inotify.cpp, port_watch_udev.cpp), the second built only where
// libudev is found.
#pragma once

#include <memory>
#include <string>

namespace qvctl {

// One way of watching: a descriptor that becomes readable on an event, and the events taken.
class PortEventSource {
public:
    virtual ~PortEventSource() = default;
    virtual int fd() const = 0;
    // Takes every event that came, without waiting: true when a port was added or removed.
    virtual bool Drain() = 0;
    virtual std::string How() const = 0;
};

// inotify on `dir`; nullptr when it cannot be watched.
std::unique_ptr<PortEventSource> WatchPortFolder(const std::string& dir);
// The system's events for tty devices; nullptr where there are none (no udev).
std::unique_ptr<PortEventSource> WatchTtyDevices();

class PortWatch {
public:
    // `port_dir` empty: udev. Without either, Wait only times out (the caller rescans anyway).
    explicit PortWatch(const std::string& port_dir);
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // Waits up to `timeout_ms` for a port to be added or removed: true when one was (the events
    // that came are all taken).
    bool Wait(int timeout_ms);
    // How the ports are watched: "inotify DIR", "udev", or "polling".
    const std::string& How() const { return how_; }

private:
    std::unique_ptr<PortEventSource> source_;
    std::string how_ = "polling";
};

}  // namespace qvctl
