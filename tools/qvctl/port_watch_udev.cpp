// Watching the system's tty devices through udev's monitor: a serial device added or removed.
#include <fcntl.h>
#include <libudev.h>

#include <string>

#include "port_watch.h"

namespace qvctl {
namespace {

class UdevSource : public PortEventSource {
public:
    // Takes over both references, which the destructor releases.
    UdevSource(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
    // The monitor owns the descriptor.
    ~UdevSource() override {
        udev_monitor_unref(monitor_);
        udev_unref(context_);
    }
    int fd() const override { return udev_monitor_get_fd(monitor_); }
    bool Drain() override {
        bool changed = false;
        // The descriptor is non-blocking, so a null device means the queue is empty.
        while (udev_device* device = udev_monitor_receive_device(monitor_)) {
            const char* action = udev_device_get_action(device);
            // Events other than add and remove, such as change, are taken and released, but they
            // do not count as a port coming or going.
            if (action != nullptr &&
                (std::string(action) == "add" || std::string(action) == "remove")) {
                changed = true;
            }
            udev_device_unref(device);
        }
        return changed;
    }
    std::string How() const override { return "udev"; }

private:
    udev* context_;
    udev_monitor* monitor_;
};

}  // namespace

std::unique_ptr<PortEventSource> WatchTtyDevices() {
    udev* context = udev_new();
    if (context == nullptr) return nullptr;
    // The "udev" source delivers events only after udev has processed them, so device nodes and
    // links are in place by then.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    // Only the tty subsystem is watched; a null devtype accepts every devtype.
    if (monitor != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0) {
        const int fd = udev_monitor_get_fd(monitor);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // take what came, never wait
        return std::make_unique<UdevSource>(context, monitor);
    }
    // If any setup step fails, the monitor and the context are released and the caller falls back
    // to polling.
    if (monitor != nullptr) udev_monitor_unref(monitor);
    udev_unref(context);
    return nullptr;
}

}  // namespace qvctl
