// Built where libudev is not found: new tty devices are found by the periodic search alone.
#include "port_watch.h"

namespace qvctl {

std::unique_ptr<PortEventSource> WatchTtyDevices() { return nullptr; }

}  // namespace qvctl
