// Windows only: the serial ports the system's drivers have registered, read-only from
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (value names are driver names, the data the
// port names, "COM3"). The library's port search and qvctl's port list read them alike.
#pragma once

#include <string>
#include <vector>

namespace util {

// The port names in the registry's order; empty when no serial driver has registered a port.
std::vector<std::string> RegisteredPortNames();

}  // namespace util
