// Port numbers and the device paths behind them, as the library names them (GetPortName): the
// programs never number ports themselves.
#pragma once

#include <string>

namespace qvclient {

// The device path of a port as OpenDevice opens it ("$QVLIB_PORT_DIR/com7", "/dev/ttyUSB2");
// empty for a port that names no device here.
std::string PortPath(int port);

// The port whose path reaches the same device as `path`: links followed on both sides, character
// devices compared by device number. 0 when no port reaches it, -1 when `path` itself cannot be
// looked at (errno says why).
int PortOfDevice(const std::string& path);

}  // namespace qvclient
