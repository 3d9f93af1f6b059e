/*
 * Converts between COM numbers, \\.\COMn device names, "COMn" registry names and platform node
 * names; ComPortPath chains name building with the path lookup.
 */
#include "qvlib/serial/port_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace serial {

std::string ComDeviceName(int port) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    return name;
}

std::string DevicePathForName(const std::string& device_name) {
    static const char kPrefix[] = "\\\\.\\COM";
    // A prefixed name whose number is malformed or out of range gives an empty path.
    if (device_name.rfind(kPrefix, 0) != 0) return device_name;  // already a path
    const char* digits = device_name.c_str() + std::strlen(kPrefix);
    char* end = nullptr;
    long port = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || port < 1 || port > kHighestComPort) return {};
    return PlatformPortPath(static_cast<int>(port), device_name);
}

int ComNumberOfName(const std::string& name) {
    // Accepts "COM" with one to three digits and no leading zero: "COM12" gives 12, "COM012" gives
    // 0.
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
    if (name[3] < '1' || name[3] > '9') return 0;
    int port = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        port = port * 10 + (name[i] - '0');
    }
    return port <= kHighestComPort ? port : 0;
}

std::string ComNodeName(int port) {
    static const char* const kFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};
    if (port < 1) return {};
    // Each family holds 32 numbers: port 33 gives (33-1)/32 = 1, so "ttyUSB0"; port 97 and above
    // give an empty name.
    const int family = (port - 1) / 32;
    if (family >= 3) return {};
    return kFamilies[family] + std::to_string((port - 1) % 32);
}

std::string ComPortPath(int port) { return DevicePathForName(ComDeviceName(port)); }

}  // namespace serial
