// Port enumeration on Windows: the serial ports the system's drivers have registered.
#include "qvlib/discovery/com_ports.h"
#include "qvlib/util/registered_ports.h"

namespace qv {

std::vector<int> EnumerateComPorts() { return ComNumbersOfNames(util::RegisteredPortNames()); }

}  // namespace qv
