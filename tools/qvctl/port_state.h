// What stands behind a port number: the port a device path is, why a port cannot be opened, and
// what `ports` says of each port.
#pragma once

#include <string>
#include <vector>

#include "common/portusers/port_users.h"
#include "common/qvclient/qv_api.h"

namespace qvctl {

// The fixed numbering, without QVLIB_PORT_DIR.
inline constexpr char kFixedNumbering[] =
    "COM1-32 /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31";

// The numbering in use, for messages: "COMN is <dir>/comN (QVLIB_PORT_DIR)" or the families.
std::string PortNumbering();

// The port numbers whose device is present here, ascending: on POSIX systems those whose path
// (qvclient::PortPath) exists, on Windows those the system's serial drivers registered.
std::vector<int> PresentPorts();

// The port number whose path (qvclient::PortPath) resolves to the same device as `device` (links
// followed on both sides; character devices compared by device number). Throws Failure (exit 2)
// for a path that does not exist or that no port number of the numbering reaches.
int PortForDevice(const std::string& device);

// Why OpenDevice(model, port) failed, from `api`'s GetOpenDeviceError and a look at the port's
// path: "cannot open COM7 (/dev/ttyUSB6): in use by PID 812 (gpsd); gpsd takes ...".
std::string OpenFailureText(qvclient::IQvApi& api, int port, const std::string& model);
// The words for GetOpenDeviceError's `error` that need no look at the port itself (every
// system's; OpenFailureText adds what its own system can tell): "cannot open WHERE: ...".
std::string OpenFailureCommon(qvclient::IQvApi& api, int error, const std::string& where,
                              const std::string& model);

// What `ports` says of a port: "free", "in use", "dangling link", "not a terminal",
// "no permission" or "cannot be opened", with the holders of a port in use.
struct PortState {
    std::string state;
    std::string detail;  // the line's text: "in use by PID 812 (gpsd)", "no permission (group ...)"
    std::vector<qvports::PortUser> users;
};
// Only a character device that is not in use and may be opened is tried with OpenDevice (and
// closed again at once).
PortState ExaminePort(int port, const std::string& path, const std::string& model);

}  // namespace qvctl
