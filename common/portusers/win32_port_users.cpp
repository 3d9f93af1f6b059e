// Windows tells which process holds a COM port only to administrator tools (the port is opened
// exclusively and no handle list of another process is readable here): no holders are named.
#include "common/portusers/port_users.h"

namespace qvports {

std::vector<PortUser> ProcessesUsing(const std::string& path, bool with_far_end) {
    (void)path;
    (void)with_far_end;
    return {};
}

}  // namespace qvports
