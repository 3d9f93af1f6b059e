/*
 * Converts between port numbers and device paths by asking the library for each port's name and
 * comparing stat results.
 */
#include "common/qvclient/port_names.h"

#include <sys/stat.h>

#include <vector>

#include "qvlib/session/qvlib.h"

namespace qvclient {
namespace {

constexpr int kLastPort = 256;

bool SameDevice(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string PortPath(int port) {
    std::vector<char> buffer(64);
    int length = GetPortName(port, buffer.data(), static_cast<int>(buffer.size()));
    if (length < 0) return {};
    // The return is taken as the full name length; when it reaches the buffer size the name may be
    // cut, so the buffer grows to length + 1 and the call repeats.
    if (static_cast<size_t>(length) >= buffer.size()) {
        buffer.resize(static_cast<size_t>(length) + 1);
        length = GetPortName(port, buffer.data(), static_cast<int>(buffer.size()));
        if (length < 0) return {};
    }
    return std::string(buffer.data(), static_cast<size_t>(length));
}

int PortOfDevice(const std::string& path) {
    struct stat want {};
    if (stat(path.c_str(), &want) != 0) return -1;
    for (int port = 1; port <= kLastPort; ++port) {
        struct stat st {};
        const std::string candidate = PortPath(port);
        if (!candidate.empty() && stat(candidate.c_str(), &st) == 0 && SameDevice(st, want)) {
            return port;
        }
    }
    // Ports are tried from 1 upward, so the lowest matching port wins.
    return 0;
}

}  // namespace qvclient
