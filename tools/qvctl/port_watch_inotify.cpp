// Watching a port folder with inotify: a comN link made, removed or renamed there.
#include <sys/inotify.h>
#include <unistd.h>

#include "port_watch.h"

namespace qvctl {
namespace {

class InotifySource : public PortEventSource {
public:
    InotifySource(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
    // The source owns the inotify descriptor and closes it.
    ~InotifySource() override { close(fd_); }
    int fd() const override { return fd_; }
    bool Drain() override {
        bool changed = false;
        // The buffer is aligned for inotify_event records. The descriptor is non-blocking, so the
        // loop ends when read finds nothing queued, and any event at all counts as a change.
        alignas(inotify_event) char buffer[4096];
        while (read(fd_, buffer, sizeof buffer) > 0) changed = true;
        return changed;
    }
    std::string How() const override { return "inotify " + dir_; }

private:
    int fd_;
    std::string dir_;
};

}  // namespace

std::unique_ptr<PortEventSource> WatchPortFolder(const std::string& dir) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    // A rename into or out of the folder counts like a link that was made or removed.
    if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) <
        0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<InotifySource>(fd, dir);
}

}  // namespace qvctl
