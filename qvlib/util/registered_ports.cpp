/*
 * Walks registry values through a caller-given reader from index 0 and keeps only string data as
 * port names.
 */
#include "qvlib/util/registered_ports.h"

namespace util {

PortNameList CollectPortNames(const RegistryValueReader& read) {
    PortNameList list;
    for (uint32_t index = 0;; ++index) {
        std::string data;
        bool is_string = false;
        const long status = read(index, &data, &is_string);
        if (status == kRegistryNoMoreItems) break;
        // Any other status ends the walk, and the names read before it are kept.
        if (status != kRegistrySuccess) {
            list.error = status;
            list.failed_index = index;
            break;
        }
        if (is_string) list.names.push_back(std::move(data));
    }
    return list;
}

}  // namespace util
