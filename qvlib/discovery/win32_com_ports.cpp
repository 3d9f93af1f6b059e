// Port enumeration on Windows: the serial ports the system's drivers have registered.
#include "qvlib/discovery/com_ports.h"
#include "qvlib/util/diagnostics.h"
#include "qvlib/util/registered_ports.h"

namespace qv {

std::vector<int> EnumerateComPorts() {
    const util::PortNameList list = util::RegisteredPorts();
    if (list.error != util::kRegistrySuccess) {
        // The search goes on over the ports read before the error, and says what ended the list.
        util::Diagnostic(0, "[EnumerateComPorts] Error %ld reading SERIALCOMM value %u\n",
                         list.error, static_cast<unsigned>(list.failed_index));
    }
    return ComNumbersOfNames(list.names);
}

}  // namespace qv
