// Port paths on Windows: the device name is the path ("\\.\COM12" reaches COM10 and above too).
#include "qvlib/serial/port_names.h"

namespace serial {

std::string PlatformPortPath(int port, const std::string& device_name) {
    (void)port;
    return device_name;
}

}  // namespace serial
