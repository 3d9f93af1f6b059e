/*
 * Turns registry value names into COM numbers, dropping names the parser rejects (it gives 0).
 */
#include <algorithm>

#include "qvlib/discovery/com_ports.h"
#include "qvlib/serial/port_names.h"

namespace qv {

std::vector<int> ComNumbersOfNames(const std::vector<std::string>& names) {
    std::vector<int> ports;
    for (const std::string& name : names) {
        if (int port = serial::ComNumberOfName(name); port != 0) ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end());
    // Duplicate names, such as two "COM3" values, leave one entry.
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

}  // namespace qv
