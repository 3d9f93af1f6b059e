// Port paths on POSIX systems: a folder of "comN" links, or the fixed numbering over /dev.
#include <cstdlib>

#include "qvlib/serial/port_names.h"

namespace serial {

std::string PlatformPortPath(int port, const std::string& device_name) {
    (void)device_name;
    if (const char* dir = std::getenv("QVLIB_PORT_DIR"); dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/com" + std::to_string(port);
    }
    const std::string node = ComNodeName(port);
    return node.empty() ? std::string() : "/dev/" + node;
}

}  // namespace serial
